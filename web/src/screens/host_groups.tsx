import { useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import type { MachineVO } from '../model';
import { Busy, Confirm, ErrorLine, Field, FormActions, Modal, messageOf, useLoad } from '../ui';

export interface HostGroupVO {
  id: number;
  name: string;
  machineIds: number[];
}

// Every host, for pickers and names; admins see them all.
export function useAllHosts() {
  return useLoad(() => api.get<PageResult<MachineVO>>('/machines', { pageNum: 1, pageSize: 10000 }), []);
}

export function HostGroups() {
  const groups = useLoad(() => api.get<HostGroupVO[]>('/admin/host-groups'), []);
  const hosts = useAllHosts();
  const [editing, setEditing] = useState<HostGroupVO | null>(null);
  const [removing, setRemoving] = useState<HostGroupVO | null>(null);
  const nameOf = (id: number) => hosts.data?.list?.find((m) => m.id === id)?.name ?? `#${id}`;
  return (
    <section>
      <div class="toolbar">
        <h2>主机分组</h2>
        <button class="primary" onClick={() => setEditing({ id: 0, name: '', machineIds: [] })}>
          添加分组
        </button>
        <button onClick={groups.reload}>刷新</button>
        {groups.loading && <Busy text="加载中" />}
      </div>
      <ErrorLine error={groups.error || hosts.error} />
      <table class="grid" aria-label="主机分组列表">
        <thead>
          <tr>
            <th>ID</th>
            <th>名称</th>
            <th>主机</th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {(groups.data ?? []).map((g) => (
            <tr key={g.id}>
              <td>{g.id}</td>
              <td>{g.name}</td>
              <td>{g.machineIds.map(nameOf).join('、')}</td>
              <td class="ops">
                <button class="link" onClick={() => setEditing(g)}>
                  编辑
                </button>
                <button class="link danger" onClick={() => setRemoving(g)}>
                  删除
                </button>
              </td>
            </tr>
          ))}
          {!groups.loading && (groups.data ?? []).length === 0 && (
            <tr>
              <td colSpan={4} class="empty">
                暂无分组
              </td>
            </tr>
          )}
        </tbody>
      </table>
      {editing && (
        <GroupForm
          initial={editing}
          hosts={hosts.data?.list ?? []}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            groups.reload();
          }}
        />
      )}
      {removing && (
        <Confirm
          text={`删除分组“${removing.name}”？按该分组授予的权限会一起收回。`}
          onYes={async () => {
            await api.del(`/admin/host-groups/${removing.id}`);
            groups.reload();
          }}
          onClose={() => setRemoving(null)}
        />
      )}
    </section>
  );
}

function GroupForm(props: { initial: HostGroupVO; hosts: MachineVO[]; onClose: () => void; onSaved: () => void }) {
  const [name, setName] = useState(props.initial.name);
  const [members, setMembers] = useState(new Set(props.initial.machineIds));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const toggle = (id: number) => {
    const next = new Set(members);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setMembers(next);
  };
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const body: Record<string, unknown> = { name, machineIds: [...members] };
      if (props.initial.id) body.id = props.initial.id;
      await api.post('/admin/host-groups', body);
      props.onSaved();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={props.initial.id ? `编辑分组 #${props.initial.id}` : '添加分组'} onClose={props.onClose}>
      <form onSubmit={save} class="form" aria-label="主机分组">
        <Field label="名称">
          <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} required />
        </Field>
        <fieldset class="members" aria-label="分组主机">
          {props.hosts.map((m) => (
            <label class="check" key={m.id ?? 0}>
              <input type="checkbox" checked={members.has(m.id ?? 0)} onChange={() => toggle(m.id ?? 0)} />
              {m.name}（{m.ip}）
            </label>
          ))}
        </fieldset>
        <ErrorLine error={error} />
        <FormActions busy={busy} busyText="保存中" onClose={props.onClose} />
      </form>
    </Modal>
  );
}
