// The audit trail: who did what, where and with what outcome, with filters.
import { useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import { dateTime } from '../format';
import { ErrorLine, Pager, useLoad } from '../ui';

const PAGE_SIZE = 20;

export interface AuditVO {
  id: number;
  time: string | null;
  accountId: number;
  accountName: string;
  clientAddress: string;
  method: string;
  route: string;
  path: string;
  machineId: number;
  description: string;
  params: string;
  code: number;
  message: string;
  elapsedMs: number;
  refKind: string | null;
  refId: number | null;
}

function idOf(text: string): number | undefined {
  const n = Number(text);
  return Number.isInteger(n) && n > 0 ? n : undefined;
}

// datetime-local gives "2026-01-02T10:00"; the service takes it as it is.
const timeOf = (text: string) => text || undefined;

function refText(r: AuditVO): string {
  if (!r.refKind) return '';
  const kind = r.refKind === 'terminal' ? '终端会话' : r.refKind === 'script_run' ? '脚本执行' : r.refKind;
  return `${kind} #${r.refId}`;
}

export function Audit() {
  const [account, setAccount] = useState('');
  const [machine, setMachine] = useState('');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [q, setQ] = useState('');
  const [page, setPage] = useState(1);
  const list = useLoad(
    () =>
      api.get<PageResult<AuditVO>>('/admin/audit', {
        accountId: idOf(account),
        machineId: idOf(machine),
        from: timeOf(from),
        to: timeOf(to),
        q: q || undefined,
        pageNum: page,
        pageSize: PAGE_SIZE,
      }),
    [account, machine, from, to, q, page],
  );
  const rows = list.data?.list ?? [];
  const set = (f: (v: string) => void) => (e: { currentTarget: HTMLInputElement }) => {
    setPage(1);
    f(e.currentTarget.value);
  };
  return (
    <section>
      <div class="toolbar">
        <h2>审计日志</h2>
        <label>
          账号ID <input name="accountId" size={6} value={account} onInput={set(setAccount)} />
        </label>
        <label>
          主机ID <input name="machineId" size={6} value={machine} onInput={set(setMachine)} />
        </label>
        <label>
          从 <input name="from" type="datetime-local" value={from} onInput={set(setFrom)} />
        </label>
        <label>
          到 <input name="to" type="datetime-local" value={to} onInput={set(setTo)} />
        </label>
        <label>
          关键字 <input name="q" value={q} onInput={set(setQ)} />
        </label>
      </div>
      <ErrorLine error={list.error} />
      <table class="audit">
        <thead>
          <tr>
            <th>时间</th>
            <th>账号</th>
            <th>地址</th>
            <th>操作</th>
            <th>请求</th>
            <th>参数</th>
            <th>结果</th>
            <th>耗时</th>
            <th>关联</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.id} class={r.code === 200 ? '' : 'failed'}>
              <td>{dateTime(r.time)}</td>
              <td>{r.accountName || '-'}</td>
              <td>{r.clientAddress}</td>
              <td>{r.description}</td>
              <td title={r.route}>
                {r.method} {r.path}
              </td>
              <td class="params">{r.params}</td>
              <td>{r.code === 200 ? '成功' : `${r.code} ${r.message}`}</td>
              <td>{r.elapsedMs} ms</td>
              <td>{refText(r)}</td>
            </tr>
          ))}
          {!list.loading && rows.length === 0 && (
            <tr>
              <td colSpan={9}>没有记录</td>
            </tr>
          )}
        </tbody>
      </table>
      <Pager num={page} size={PAGE_SIZE} total={list.data?.total ?? 0} onPage={setPage} />
    </section>
  );
}
