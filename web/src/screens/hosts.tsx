import { useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import { dateTime } from '../format';
import type { HostKey, MachineForm, MachineVO } from '../model';
import { href } from '../route';
import { Busy, Confirm, ErrorLine, Field, FormActions, Modal, Pager, messageOf, useLoad } from '../ui';

const PAGE_SIZE = 10;

export function Hosts() {
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<MachineForm | null>(null);
  const [keyOf, setKeyOf] = useState<MachineVO | null>(null);
  const [removing, setRemoving] = useState<MachineVO | null>(null);
  const list = useLoad(() => api.get<PageResult<MachineVO>>('/machines', { pageNum: page, pageSize: PAGE_SIZE }), [page]);
  const rows = list.data?.list ?? [];
  const blank: MachineForm = { id: 0, name: '', ip: '', port: 22, username: '', password: '' };
  const edit = (m: MachineVO): MachineForm => ({
    id: m.id ?? 0,
    name: m.name ?? '',
    ip: m.ip ?? '',
    port: m.port ?? 22,
    username: m.username ?? '',
    password: '',
  });
  return (
    <section>
      <div class="toolbar">
        <h2>主机</h2>
        <button class="primary" onClick={() => setEditing(blank)}>
          添加主机
        </button>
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
                <a href={href(`/hosts/${m.id}/terminal`)}>
                  终端
                </a>
                <a href={href(`/hosts/${m.id}/top`)}>状态</a>
                <a href={href(`/hosts/${m.id}/files`)}>文件</a>
                <a href={href(`/hosts/${m.id}/scripts`)}>脚本</a>
                <a href={href(`/hosts/${m.id}/sessions`)}>最近的会话</a>
                <button class="link" onClick={() => setEditing(edit(m))}>
                  编辑
                </button>
                <button class="link" onClick={() => setKeyOf(m)}>
                  主机密钥
                </button>
                <button class="link danger" onClick={() => setRemoving(m)}>
                  删除
                </button>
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
        {key.data && (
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

// Saving tests the connection with what is typed, so the password is always asked for.
function HostForm(props: { initial: MachineForm; onClose: () => void; onSaved: () => void }) {
  const [f, setF] = useState(props.initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [resetting, setResetting] = useState(false);
  const [reset, setReset] = useState(false);
  const set = (k: keyof MachineForm) => (e: Event) => {
    const v = (e.currentTarget as HTMLInputElement).value;
    setF({ ...f, [k]: k === 'port' ? Number(v) : v });
  };
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    setReset(false);
    try {
      await api.post('/machines', f);
      props.onSaved();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const editing = f.id !== 0;
  const changed = changedKey(error);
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
        <Field label="密码" hint={editing ? '保存前会测试连接，请重新输入密码' : '保存前会测试连接'}>
          <input name="password" type="password" autoComplete="new-password" value={f.password} onInput={set('password')} required />
        </Field>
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
