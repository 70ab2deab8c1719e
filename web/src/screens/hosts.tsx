import { useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import { dateTime } from '../format';
import type { MachineForm, MachineVO } from '../model';
import { href } from '../route';
import { Busy, ErrorLine, Field, FormActions, Modal, Pager, messageOf, useLoad } from '../ui';

const PAGE_SIZE = 10;

export function Hosts() {
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<MachineForm | null>(null);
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
                <button class="link" onClick={() => setEditing(edit(m))}>
                  编辑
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
    </section>
  );
}

// Saving tests the connection with what is typed, so the password is always asked for.
function HostForm(props: { initial: MachineForm; onClose: () => void; onSaved: () => void }) {
  const [f, setF] = useState(props.initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const set = (k: keyof MachineForm) => (e: Event) => {
    const v = (e.currentTarget as HTMLInputElement).value;
    setF({ ...f, [k]: k === 'port' ? Number(v) : v });
  };
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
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
        <FormActions busy={busy} busyText="测试连接并保存" onClose={props.onClose} />
      </form>
    </Modal>
  );
}
