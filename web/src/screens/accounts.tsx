import { useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import { dateTime } from '../format';
import { href } from '../route';
import { Busy, Confirm, ErrorLine, Field, FormActions, Modal, Pager, messageOf, useLoad } from '../ui';
import type { Role } from './me';

const PAGE_SIZE = 10;

export interface AccountVO {
  id: number;
  username: string;
  role: Role;
  enabled: boolean;
  totp: boolean;
  createTime: string | null;
}

interface AccountForm {
  id: number;
  username: string;
  password: string;
  role: Role;
  enabled: boolean;
}

export const ROLE_NAMES: Record<Role, string> = { admin: '管理员', operator: '操作员', viewer: '只读' };

export function Accounts() {
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<AccountForm | null>(null);
  const [removing, setRemoving] = useState<AccountVO | null>(null);
  const [created, setCreated] = useState<{ username: string; password: string } | null>(null);
  const list = useLoad(() => api.get<PageResult<AccountVO>>('/admin/accounts', { pageNum: page, pageSize: PAGE_SIZE }), [page]);
  const rows = list.data?.list ?? [];
  return (
    <section>
      <div class="toolbar">
        <h2>账号</h2>
        <button class="primary" onClick={() => setEditing({ id: 0, username: '', password: '', role: 'operator', enabled: true })}>
          添加账号
        </button>
        <button onClick={list.reload}>刷新</button>
        {list.loading && <Busy text="加载中" />}
      </div>
      <ErrorLine error={list.error} />
      {created && (
        <div class="notice" role="status" aria-label="生成的密码">
          账号 {created.username} 的初始密码（只显示这一次）：<code>{created.password}</code>
          <button class="plain" onClick={() => setCreated(null)}>
            知道了
          </button>
        </div>
      )}
      <table class="grid" aria-label="账号列表">
        <thead>
          <tr>
            <th>ID</th>
            <th>用户名</th>
            <th>角色</th>
            <th>状态</th>
            <th>动态口令</th>
            <th>创建时间</th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((a) => (
            <tr key={a.id}>
              <td>{a.id}</td>
              <td>{a.username}</td>
              <td>{ROLE_NAMES[a.role] ?? a.role}</td>
              <td>{a.enabled ? '启用' : '停用'}</td>
              <td>{a.totp ? '已启用' : '未启用'}</td>
              <td>{dateTime(a.createTime)}</td>
              <td class="ops">
                {a.role !== 'admin' && <a href={href(`/accounts/${a.id}/grants`)}>授权</a>}
                <button class="link" onClick={() => setEditing({ id: a.id, username: a.username, password: '', role: a.role, enabled: a.enabled })}>
                  编辑
                </button>
                <button class="link danger" onClick={() => setRemoving(a)}>
                  删除
                </button>
              </td>
            </tr>
          ))}
          {!list.loading && rows.length === 0 && (
            <tr>
              <td colSpan={7} class="empty">
                暂无账号
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <Pager num={page} size={PAGE_SIZE} total={list.data?.total ?? 0} onPage={setPage} />
      {editing && (
        <AccountFormView
          initial={editing}
          onClose={() => setEditing(null)}
          onSaved={(password) => {
            if (password) setCreated({ username: editing.username, password });
            setEditing(null);
            list.reload();
          }}
        />
      )}
      {removing && (
        <Confirm
          text={`删除账号“${removing.username}”？它的授权会一起删除。`}
          onYes={async () => {
            await api.del(`/admin/accounts/${removing.id}`);
            list.reload();
          }}
          onClose={() => setRemoving(null)}
        />
      )}
    </section>
  );
}

function AccountFormView(props: { initial: AccountForm; onClose: () => void; onSaved: (generated?: string) => void }) {
  const [f, setF] = useState(props.initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const editing = f.id !== 0;
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const body: Record<string, unknown> = { username: f.username, role: f.role, enabled: f.enabled };
      if (editing) body.id = f.id;
      if (f.password) body.password = f.password;
      const r = await api.post<{ id: number; password?: string } | null>('/admin/accounts', body);
      props.onSaved(r?.password);
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={editing ? `编辑账号 #${f.id}` : '添加账号'} onClose={props.onClose}>
      <form onSubmit={save} class="form" aria-label="账号">
        <Field label="用户名">
          <input name="username" value={f.username} onInput={(e) => setF({ ...f, username: e.currentTarget.value })} required />
        </Field>
        <Field label="角色">
          <select name="role" value={f.role} onChange={(e) => setF({ ...f, role: e.currentTarget.value as Role })}>
            <option value="admin">{ROLE_NAMES.admin}</option>
            <option value="operator">{ROLE_NAMES.operator}</option>
            <option value="viewer">{ROLE_NAMES.viewer}</option>
          </select>
        </Field>
        <Field label="密码" hint={editing ? '留空则不修改' : '留空则生成一个，保存后只显示一次；至少 10 个字符'}>
          <input name="password" type="password" autoComplete="new-password" value={f.password} onInput={(e) => setF({ ...f, password: e.currentTarget.value })} />
        </Field>
        <label class="check">
          <input name="enabled" type="checkbox" checked={f.enabled} onChange={(e) => setF({ ...f, enabled: e.currentTarget.checked })} />
          启用
        </label>
        <ErrorLine error={error} />
        <FormActions busy={busy} busyText="保存中" onClose={props.onClose} />
      </form>
    </Modal>
  );
}
