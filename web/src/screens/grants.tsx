import { useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import type { DbVO } from '../model';
import { href } from '../route';
import { Busy, ErrorLine, Field, FormActions, Modal, messageOf, useLoad } from '../ui';
import type { AccountVO } from './accounts';
import { useAllHosts, type HostGroupVO } from './host_groups';

type Kind = 'host' | 'group' | 'db';

interface GrantVO {
  id: number;
  accountId: number;
  kind: Kind;
  targetId: number;
}

const KIND_NAMES: Record<Kind, string> = { host: '主机', group: '主机分组', db: '数据库' };

// The hosts, host groups and databases one account may use.
export function Grants(props: { accountId: number }) {
  const id = props.accountId;
  const grants = useLoad(() => api.get<GrantVO[]>('/admin/grants', { accountId: id }), [id]);
  const account = useLoad(async () => {
    const page = await api.get<PageResult<AccountVO>>('/admin/accounts', { pageNum: 1, pageSize: 10000 });
    return page.list?.find((a) => a.id === id) ?? null;
  }, [id]);
  const hosts = useAllHosts();
  const groups = useLoad(() => api.get<HostGroupVO[]>('/admin/host-groups'), []);
  const dbs = useLoad(() => api.get<PageResult<DbVO>>('/dbs', { pageNum: 1, pageSize: 10000 }), []);
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState('');
  const targets = (kind: Kind): { id: number; name: string }[] => {
    if (kind === 'host') return (hosts.data?.list ?? []).map((m) => ({ id: m.id ?? 0, name: m.name ?? '' }));
    if (kind === 'group') return (groups.data ?? []).map((g) => ({ id: g.id, name: g.name }));
    return (dbs.data?.list ?? []).map((d) => ({ id: d.id ?? 0, name: d.name ?? '' }));
  };
  const nameOf = (g: GrantVO) => targets(g.kind).find((t) => t.id === g.targetId)?.name ?? `#${g.targetId}`;
  const revoke = async (g: GrantVO) => {
    setError('');
    try {
      await api.del(`/admin/grants/${g.id}`);
      grants.reload();
    } catch (err) {
      setError(messageOf(err));
    }
  };
  return (
    <section>
      <div class="toolbar">
        <a href={href('/accounts')}>← 账号</a>
        <h2>授权 · {account.data?.username ?? `#${id}`}</h2>
        <button class="primary" onClick={() => setAdding(true)}>
          添加授权
        </button>
        {grants.loading && <Busy text="加载中" />}
      </div>
      <ErrorLine error={grants.error || error} />
      <table class="grid" aria-label="授权列表">
        <thead>
          <tr>
            <th>类型</th>
            <th>对象</th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {(grants.data ?? []).map((g) => (
            <tr key={g.id}>
              <td>{KIND_NAMES[g.kind] ?? g.kind}</td>
              <td>{nameOf(g)}</td>
              <td class="ops">
                <button class="link danger" onClick={() => revoke(g)}>
                  收回
                </button>
              </td>
            </tr>
          ))}
          {!grants.loading && (grants.data ?? []).length === 0 && (
            <tr>
              <td colSpan={3} class="empty">
                暂无授权
              </td>
            </tr>
          )}
        </tbody>
      </table>
      {adding && (
        <GrantForm
          accountId={id}
          targets={targets}
          onClose={() => setAdding(false)}
          onSaved={() => {
            setAdding(false);
            grants.reload();
          }}
        />
      )}
    </section>
  );
}

function GrantForm(props: { accountId: number; targets: (k: Kind) => { id: number; name: string }[]; onClose: () => void; onSaved: () => void }) {
  const [kind, setKind] = useState<Kind>('host');
  const [target, setTarget] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const options = props.targets(kind);
  const chosen = target || options[0]?.id || 0;
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.post('/admin/grants', { accountId: props.accountId, kind, targetId: chosen });
      props.onSaved();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title="添加授权" onClose={props.onClose}>
      <form onSubmit={save} class="form" aria-label="授权">
        <Field label="类型">
          <select
            name="kind"
            value={kind}
            onChange={(e) => {
              setKind(e.currentTarget.value as Kind);
              setTarget(0);
            }}
          >
            <option value="host">{KIND_NAMES.host}</option>
            <option value="group">{KIND_NAMES.group}</option>
            <option value="db">{KIND_NAMES.db}</option>
          </select>
        </Field>
        <Field label="对象">
          <select name="target" value={chosen} onChange={(e) => setTarget(Number(e.currentTarget.value))}>
            {options.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </Field>
        <ErrorLine error={error} />
        <FormActions busy={busy} busyText="保存中" onClose={props.onClose} />
      </form>
    </Modal>
  );
}
