import { useEffect, useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import { dateTime } from '../format';
import type { HostKey, MachineCredential, MachineForm, MachineVO } from '../model';
import { href } from '../route';
import { Busy, Confirm, ErrorLine, Field, FormActions, Modal, Pager, messageOf, useLoad } from '../ui';
import { can, useMe } from './me';

const PAGE_SIZE = 10;

export function Hosts() {
  const me = useMe();
  const admin = can(me, 'admin');
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<MachineForm | null>(null);
  const [keyOf, setKeyOf] = useState<MachineVO | null>(null);
  const [removing, setRemoving] = useState<MachineVO | null>(null);
  const [credentialOf, setCredentialOf] = useState<MachineVO | null>(null);
  const list = useLoad(() => api.get<PageResult<MachineVO>>('/machines', { pageNum: page, pageSize: PAGE_SIZE }), [page]);
  const rows = list.data?.list ?? [];
  const blank: MachineForm = { id: 0, name: '', ip: '', port: 22, username: '', password: '', privateKey: '', passphrase: '' };
  const edit = (m: MachineVO): MachineForm => ({
    id: m.id ?? 0,
    name: m.name ?? '',
    ip: m.ip ?? '',
    port: m.port ?? 22,
    username: m.username ?? '',
    password: '',
    privateKey: '',
    passphrase: '',
  });
  return (
    <section>
      <div class="toolbar">
        <h2>主机</h2>
        {admin && (
          <button class="primary" onClick={() => setEditing(blank)}>
            添加主机
          </button>
        )}
        <button onClick={list.reload}>刷新</button>
        {list.loading && <Busy text="加载中" />}
      </div>
      <ErrorLine error={list.error} />
      <table class="grid" aria-label="主机列表">
        <thead>
          <tr>
            <th>ID</th>
            <th>名称</th>
            <th>地址</th>
            <th>端口</th>
            <th>用户</th>
            <th>创建人</th>
            <th>创建时间</th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((m) => (
            <tr key={m.id ?? 0}>
              <td>{m.id}</td>
              <td>{m.name}</td>
              <td>{m.ip}</td>
              <td>{m.port}</td>
              <td>{m.username}</td>
              <td>{m.creator}</td>
              <td>{dateTime(m.createTime)}</td>
              <td class="ops">
                {can(me, 'use') && <a href={href(`/hosts/${m.id}/terminal`)}>终端</a>}
                <a href={href(`/hosts/${m.id}/top`)}>状态</a>
                <a href={href(`/hosts/${m.id}/files`)}>文件</a>
                <a href={href(`/hosts/${m.id}/scripts`)}>脚本</a>
                <a href={href(`/hosts/${m.id}/sessions`)}>最近的会话</a>
                {admin && (
                  <button class="link" onClick={() => setEditing(edit(m))}>
                    编辑
                  </button>
                )}
                {admin && (
                  <button class="link" onClick={() => setCredentialOf(m)}>
                    凭据
                  </button>
                )}
                <button class="link" onClick={() => setKeyOf(m)}>
                  主机密钥
                </button>
                {admin && (
                  <button class="link danger" onClick={() => setRemoving(m)}>
                    删除
                  </button>
                )}
              </td>
            </tr>
          ))}
          {!list.loading && rows.length === 0 && (
            <tr>
              <td colSpan={8} class="empty">
                暂无主机
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <Pager num={page} size={PAGE_SIZE} total={list.data?.total ?? 0} onPage={setPage} />
      {editing && (
        <HostForm
          initial={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            list.reload();
          }}
        />
      )}
      {keyOf && <HostKeyView host={keyOf} onClose={() => setKeyOf(null)} />}
      {credentialOf && <CredentialPanel host={credentialOf} onClose={() => setCredentialOf(null)} />}
      {removing && (
        <Confirm
          text={`删除主机“${removing.name}”（${removing.ip}:${removing.port}）？它的文件根目录和它自己的脚本会一起删除，共享脚本保留。`}
          onYes={async () => {
            await api.del(`/machines/${removing.id}`);
            list.reload();
          }}
          onClose={() => setRemoving(null)}
        />
      )}
    </section>
  );
}

// The key pinned for the host's address, and the way to trust a new one.
function HostKeyView(props: { host: MachineVO; onClose: () => void }) {
  const id = props.host.id;
  const admin = can(useMe(), 'admin');
  const key = useLoad(() => api.get<HostKey | null>(`/machines/${id}/host-key`), [id]);
  const [resetting, setResetting] = useState(false);
  return (
    <Modal title={`主机密钥 · ${props.host.name ?? ''}`} onClose={props.onClose}>
      <ErrorLine error={key.error} />
      {key.loading && <Busy text="加载中" />}
      {!key.loading && !key.error && !key.data && <p class="empty">尚未连接过该主机：下次连接时记录它出示的密钥。</p>}
      {key.data && (
        <dl class="host-key" aria-label="主机密钥">
          <dt>地址</dt>
          <dd>{key.data.address}</dd>
          <dt>类型</dt>
          <dd>{key.data.type}</dd>
          <dt>指纹</dt>
          <dd class="fingerprint">{key.data.fingerprint}</dd>
          <dt>首次记录</dt>
          <dd>{dateTime(key.data.firstSeen)}</dd>
        </dl>
      )}
      <div class="actions">
        <button onClick={props.onClose}>关闭</button>
        {key.data && admin && (
          <button class="danger" onClick={() => setResetting(true)}>
            重置主机密钥
          </button>
        )}
      </div>
      {resetting && (
        <ResetHostKey
          machineId={id ?? 0}
          onDone={key.reload}
          onClose={() => setResetting(false)}
        />
      )}
    </Modal>
  );
}

function ResetHostKey(props: { machineId: number; onDone: () => void; onClose: () => void }) {
  return (
    <Confirm
      text="重置后，下一次连接会记录主机当时出示的密钥。请先确认密钥的改变是预期的。"
      onYes={async () => {
        await api.del(`/machines/${props.machineId}/host-key`);
        props.onDone();
      }}
      onClose={props.onClose}
    />
  );
}

// The pinned and presented fingerprints of a refused save, when its message names them.
function changedKey(message: string): { pinned: string; presented: string } | null {
  const m = /主机密钥已改变 \(记录的 (\S+), 收到的 (\S+)\)/.exec(message);
  return m ? { pinned: m[1], presented: m[2] } : null;
}

type Method = 'password' | 'key';

// Saving tests the connection with what is typed. A host logs in with a password or a
// private key; on an edit both may stay empty to keep the stored one.
function HostForm(props: { initial: MachineForm; onClose: () => void; onSaved: () => void }) {
  const [f, setF] = useState(props.initial);
  const [method, setMethod] = useState<Method>('password');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [resetting, setResetting] = useState(false);
  const [reset, setReset] = useState(false);
  const editing = f.id !== 0;
  useEffect(() => {
    if (!editing) return;
    api
      .get<MachineCredential>(`/machines/${f.id}/credential`)
      .then((c) => setMethod(c.method))
      .catch(() => undefined);
  }, []);
  const set = (k: keyof MachineForm) => (e: Event) => {
    const v = (e.currentTarget as HTMLInputElement | HTMLTextAreaElement).value;
    setF({ ...f, [k]: k === 'port' ? Number(v) : v });
  };
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    setReset(false);
    // Only the chosen method's secrets go: the service takes one method per host.
    const body = method === 'key' ? { ...f, password: '' } : { ...f, privateKey: '', passphrase: '' };
    try {
      await api.post('/machines', body);
      props.onSaved();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const changed = changedKey(error);
  const keep = '留空则保留已保存的凭据；修改地址、端口或用户名时必须重新输入';
  return (
    <Modal title={editing ? `编辑主机 #${f.id}` : '添加主机'} onClose={props.onClose}>
      <form onSubmit={save} class="form" aria-label="主机">
        <Field label="名称">
          <input name="name" value={f.name} onInput={set('name')} />
        </Field>
        <Field label="地址">
          <input name="ip" value={f.ip} onInput={set('ip')} required />
        </Field>
        <Field label="端口">
          <input name="port" type="number" min={1} max={65535} value={f.port} onInput={set('port')} required />
        </Field>
        <Field label="用户名">
          <input name="username" value={f.username} onInput={set('username')} required />
        </Field>
        <Field label="登录方式">
          <select name="method" value={method} onChange={(e) => setMethod(e.currentTarget.value as Method)}>
            <option value="password">密码</option>
            <option value="key">私钥</option>
          </select>
        </Field>
        {method === 'password' ? (
          <Field label="密码" hint={editing ? `保存前会测试连接；${keep}` : '保存前会测试连接'}>
            <input
              name="password"
              type="password"
              autoComplete="new-password"
              value={f.password}
              onInput={set('password')}
              required={!editing}
            />
          </Field>
        ) : (
          <>
            <Field label="私钥" hint={editing ? `OpenSSH 或 PEM 格式（ed25519、ECDSA、RSA）；${keep}` : 'OpenSSH 或 PEM 格式（ed25519、ECDSA、RSA）'}>
              <textarea
                name="privateKey"
                class="editor small"
                spellcheck={false}
                autoComplete="off"
                placeholder="-----BEGIN OPENSSH PRIVATE KEY-----"
                value={f.privateKey}
                onInput={set('privateKey')}
                required={!editing}
              />
            </Field>
            <Field label="私钥口令" hint="私钥未加密时留空">
              <input name="passphrase" type="password" autoComplete="new-password" value={f.passphrase} onInput={set('passphrase')} />
            </Field>
          </>
        )}
        <ErrorLine error={error} />
        {changed && (
          <div class="key-changed" role="group" aria-label="主机密钥已改变">
            <p>
              记录的指纹 <code>{changed.pinned}</code>
            </p>
            <p>
              收到的指纹 <code>{changed.presented}</code>
            </p>
            {editing && (
              <button type="button" class="danger" onClick={() => setResetting(true)}>
                重置主机密钥
              </button>
            )}
          </div>
        )}
        {reset && <p class="ok">主机密钥已重置，请再次保存。</p>}
        <FormActions busy={busy} busyText="测试连接并保存" onClose={props.onClose} />
      </form>
      {resetting && (
        <ResetHostKey
          machineId={f.id}
          onDone={() => {
            setError('');
            setReset(true);
          }}
          onClose={() => setResetting(false)}
        />
      )}
    </Modal>
  );
}

// The host's login method and public key; a generated key replaces the password once a
// test with it succeeds.
function CredentialPanel(props: { host: MachineVO; onClose: () => void }) {
  const id = props.host.id ?? 0;
  const cred = useLoad(() => api.get<MachineCredential>(`/machines/${id}/credential`), [id]);
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const run = async (text: string, work: () => Promise<unknown>, done: string) => {
    setBusy(text);
    setError('');
    setNotice('');
    try {
      await work();
      setNotice(done);
      cred.reload();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy('');
    }
  };
  const c = cred.data;
  const waiting = c?.method === 'password' && c.publicKey !== '';
  return (
    <Modal title={`主机凭据 #${id} ${props.host.name ?? ''}`} onClose={props.onClose}>
      <div class="form" aria-label="主机凭据" role="group">
        <ErrorLine error={cred.error} />
        {c && (
          <>
            <p>
              登录方式：<strong data-method={c.method}>{c.method === 'key' ? '私钥' : '密码'}</strong>
            </p>
            {c.publicKey && (
              <Field label={`${waiting ? '待启用的公钥' : '公钥'}（${c.keyType}）`} hint="加入主机上该用户的 ~/.ssh/authorized_keys">
                <textarea name="publicKey" class="public-key" rows={4} readOnly spellcheck={false} value={c.publicKey} />
              </Field>
            )}
            {waiting && <p>公钥加入 authorized_keys 后点击“测试凭据”：测试成功即改用密钥登录，并清除保存的密码。</p>}
          </>
        )}
        {notice && <p role="status">{notice}</p>}
        <ErrorLine error={error} />
        <div class="actions">
          <button type="button" disabled={!!busy} onClick={() => run('生成中', () => api.post(`/machines/${id}/keypair`, null), '已生成新的密钥对')}>
            生成密钥对
          </button>
          <button
            type="button"
            class="primary"
            disabled={!!busy}
            onClick={() => run('测试中', () => api.post(`/machines/${id}/credential/test`, null), '凭据测试成功')}
          >
            测试凭据
          </button>
          <button type="button" onClick={props.onClose}>
            关闭
          </button>
          {busy && <Busy text={busy} />}
        </div>
      </div>
    </Modal>
  );
}
