// Live script runs, runs on several hosts and the run history.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, session, url, type PageResult } from '../api';
import { bytes, dateTime, templateParams } from '../format';
import type { MachineScriptVO, MachineVO } from '../model';
import { href } from '../route';
import { ErrorLine, Field, Modal, Pager, messageOf, useLoad } from '../ui';

const PAGE_SIZE = 20;
const POLL_MS = 500;

export interface ScriptRunVO {
  id: number;
  kind: string;
  batchId: number;
  scriptId: number;
  scriptName: string;
  machineId: number;
  machineName: string;
  accountId: number;
  accountName: string;
  startTime: string | null;
  endTime: string | null;
  exitStatus: number | null;
  outputBytes: number;
}

interface ScriptRunDetail extends ScriptRunVO {
  script: string;
  output: string;
}

interface BatchHost {
  machineId: number;
  name: string;
  state: string;
  exitStatus: number | null;
  output: string;
  startTime: string | null;
  endTime: string | null;
}

interface Batch {
  id: number;
  scriptId: number;
  scriptName: string;
  state: string;
  concurrency: number;
  hosts: BatchHost[];
}

const KINDS: Record<string, string> = { run: '执行', live: '实时', batch: '批量' };
const STATES: Record<string, string> = {
  queued: '排队中',
  running: '执行中',
  ok: '成功',
  failed: '失败',
  cancelled: '已取消',
  done: '已完成',
};

function paramQuery(names: string[], values: Record<string, string>): Record<string, string> {
  const q: Record<string, string> = {};
  for (const n of names) q[`params[${n}]`] = values[n] ?? '';
  return q;
}

function liveUrl(machineId: number, scriptId: number, query: Record<string, string>): string {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${proto}//${location.host}${url(`/machines/${machineId}/scripts/${scriptId}/run-live`, { token: session.token(), ...query })}`;
}

function ParamFields(props: { names: string[]; values: Record<string, string>; onChange: (v: Record<string, string>) => void }) {
  return (
    <>
      {props.names.map((n) => (
        <Field label={n} key={n}>
          <input name={`param-${n}`} value={props.values[n] ?? ''} onInput={(e) => props.onChange({ ...props.values, [n]: e.currentTarget.value })} />
        </Field>
      ))}
    </>
  );
}

// Runs a script on one host, its output shown as it comes; the run can be stopped.
export function LiveRun(props: { machineId: number; script: MachineScriptVO; onClose: () => void }) {
  const names = templateParams(props.script.script ?? '');
  const [values, setValues] = useState<Record<string, string>>({});
  const [output, setOutput] = useState<string | null>(null);
  const [exit, setExit] = useState<{ status: number; message: string } | null>(null);
  const [error, setError] = useState('');
  const [running, setRunning] = useState(false);
  const socket = useRef<WebSocket | null>(null);
  useEffect(() => () => socket.current?.close(), []);

  const run = (e: Event) => {
    e.preventDefault();
    socket.current?.close();
    setOutput(null);
    setExit(null);
    setError('');
    setRunning(true);
    let text = '';
    let ended = false;
    const ws = new WebSocket(liveUrl(props.machineId, props.script.id ?? 0, paramQuery(names, values)));
    socket.current = ws;
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data as string);
      if (msg.type === 'out') {
        text += msg.data;
        setOutput(text);
      } else if (msg.type === 'exit') {
        ended = true;
        setExit({ status: msg.status, message: msg.message });
        if (text === '') setOutput('');
      } else if (msg.type === 'error') {
        ended = true;
        setError(msg.message);
      }
    };
    ws.onclose = () => {
      if (socket.current !== ws) return;
      setRunning(false);
      if (!ended) setError('连接已断开');
    };
  };
  const stop = () => socket.current?.send(JSON.stringify({ type: 'cancel' }));

  return (
    <Modal title={`在主机 #${props.machineId} 上执行“${props.script.name}”`} onClose={props.onClose} wide>
      <form class="form" onSubmit={run} aria-label="执行参数">
        <pre class="script">{props.script.script}</pre>
        <ParamFields names={names} values={values} onChange={setValues} />
        <ErrorLine error={error} />
        <div class="actions">
          {running ? (
            <button type="button" class="danger" onClick={stop}>
              停止
            </button>
          ) : (
            <button type="submit" class="primary">
              执行
            </button>
          )}
          <button type="button" onClick={props.onClose}>
            关闭
          </button>
        </div>
      </form>
      {output !== null && (
        <pre class="output" aria-label="输出">
          {output}
        </pre>
      )}
      {exit && (
        <p class={exit.status === 0 ? 'exit ok' : 'exit error'} role="status" aria-label="退出状态">
          {exit.message}
        </p>
      )}
    </Modal>
  );
}

// Starts a run of the script on several hosts and follows each host's state.
export function BatchRun(props: { machineId: number; script: MachineScriptVO; onClose: () => void }) {
  const names = templateParams(props.script.script ?? '');
  const hosts = useLoad(() => api.get<PageResult<MachineVO>>('/machines', { pageNum: 1, pageSize: 1000 }), []);
  const shared = props.script.machineId !== props.machineId;
  const [picked, setPicked] = useState<Set<number>>(() => new Set([props.machineId]));
  const [values, setValues] = useState<Record<string, string>>({});
  const [concurrency, setConcurrency] = useState('10');
  const [error, setError] = useState('');
  const [batch, setBatch] = useState<Batch | null>(null);
  const [batchId, setBatchId] = useState(0);

  useEffect(() => {
    if (!batchId) return;
    let stopped = false;
    let timer = 0;
    const poll = async () => {
      try {
        const b = await api.get<Batch>(`/script-batches/${batchId}`);
        if (stopped) return;
        setBatch(b);
        if (b.state === 'running') timer = window.setTimeout(poll, POLL_MS);
      } catch (err) {
        if (!stopped) setError(messageOf(err));
      }
    };
    poll();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [batchId]);

  const start = async (e: Event) => {
    e.preventDefault();
    setError('');
    setBatch(null);
    const params: Record<string, string> = {};
    for (const n of names) params[n] = values[n] ?? '';
    try {
      const id = await api.post<number>(`/scripts/${props.script.id}/batch`, {
        machineIds: [...picked],
        params,
        concurrency: Number(concurrency) || 0,
      });
      setBatchId(id);
    } catch (err) {
      setError(messageOf(err));
    }
  };
  const cancel = async () => {
    try {
      await api.post(`/script-batches/${batchId}/cancel`, null);
    } catch (err) {
      setError(messageOf(err));
    }
  };
  const toggle = (id: number, on: boolean) => {
    const next = new Set(picked);
    if (on) next.add(id);
    else next.delete(id);
    setPicked(next);
  };
  const list = hosts.data?.list ?? [];
  const running = batch?.state === 'running' || (batchId !== 0 && !batch);

  return (
    <Modal title={`在多台主机上执行“${props.script.name}”`} onClose={props.onClose} wide>
      <form class="form" onSubmit={start} aria-label="批量执行">
        <fieldset class="hosts" aria-label="主机">
          <legend>主机{shared ? '' : '（本机脚本只能在本机执行）'}</legend>
          <ErrorLine error={hosts.error} />
          {list.map((h) => (
            <label class="check" key={h.id ?? 0}>
              <input type="checkbox" name={`host-${h.id}`} checked={picked.has(h.id ?? 0)} onChange={(e) => toggle(h.id ?? 0, e.currentTarget.checked)} />
              {h.name} ({h.ip})
            </label>
          ))}
        </fieldset>
        <Field label="并发数" hint="同时执行的主机数，最多 50">
          <input name="concurrency" type="number" min={1} max={50} value={concurrency} onInput={(e) => setConcurrency(e.currentTarget.value)} />
        </Field>
        <ParamFields names={names} values={values} onChange={setValues} />
        <ErrorLine error={error} />
        <div class="actions">
          {running ? (
            <button type="button" class="danger" onClick={cancel}>
              取消执行
            </button>
          ) : (
            <button type="submit" class="primary" disabled={picked.size === 0}>
              开始执行
            </button>
          )}
          <button type="button" onClick={props.onClose}>
            关闭
          </button>
        </div>
      </form>
      {batch && <BatchGrid batch={batch} />}
    </Modal>
  );
}

function BatchGrid({ batch }: { batch: Batch }) {
  const [open, setOpen] = useState<BatchHost | null>(null);
  return (
    <div class="block">
      <h3>
        批量任务 #{batch.id}：{STATES[batch.state] ?? batch.state}
      </h3>
      <table class="grid" aria-label="主机状态">
        <thead>
          <tr>
            <th>主机</th>
            <th>状态</th>
            <th>退出码</th>
            <th>开始</th>
            <th>结束</th>
            <th>输出</th>
          </tr>
        </thead>
        <tbody>
          {batch.hosts.map((h) => (
            <tr key={h.machineId} data-state={h.state}>
              <td>{h.name || `#${h.machineId}`}</td>
              <td class={`state ${h.state}`}>{STATES[h.state] ?? h.state}</td>
              <td>{h.exitStatus ?? ''}</td>
              <td>{dateTime(h.startTime)}</td>
              <td>{dateTime(h.endTime)}</td>
              <td>
                {h.output && (
                  <button type="button" class="link" onClick={() => setOpen(h)}>
                    查看
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {open && (
        <pre class="output" aria-label={`输出 ${open.name}`}>
          {open.output}
        </pre>
      )}
    </div>
  );
}

function idOf(text: string): number | undefined {
  const n = Number(text);
  return Number.isInteger(n) && n > 0 ? n : undefined;
}

// The run history, of one host, of one script, or of all.
export function ScriptRunHistory(props: { machineId?: number; scriptId?: number }) {
  const [machine, setMachine] = useState(props.machineId ? String(props.machineId) : '');
  const [script, setScript] = useState(props.scriptId ? String(props.scriptId) : '');
  const [page, setPage] = useState(1);
  const [shown, setShown] = useState<number>(0);
  const list = useLoad(
    () =>
      api.get<PageResult<ScriptRunVO>>('/script-runs', {
        machineId: idOf(machine),
        scriptId: idOf(script),
        pageNum: page,
        pageSize: PAGE_SIZE,
      }),
    [machine, script, page],
  );
  const rows = list.data?.list ?? [];
  return (
    <section>
      <div class="toolbar">
        {props.machineId && <a href={href(`/hosts/${props.machineId}/scripts`)}>← 脚本</a>}
        <h2>脚本执行记录</h2>
        <label>
          主机 ID <input name="machineId" value={machine} size={6} onInput={(e) => (setMachine(e.currentTarget.value), setPage(1))} />
        </label>
        <label>
          脚本 ID <input name="scriptId" value={script} size={6} onInput={(e) => (setScript(e.currentTarget.value), setPage(1))} />
        </label>
      </div>
      <ErrorLine error={list.error} />
      <table class="grid" aria-label="执行记录">
        <thead>
          <tr>
            <th>ID</th>
            <th>方式</th>
            <th>脚本</th>
            <th>主机</th>
            <th>账号</th>
            <th>开始</th>
            <th>结束</th>
            <th>退出码</th>
            <th>输出</th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.id}>
              <td>{r.id}</td>
              <td>{(KINDS[r.kind] ?? r.kind) + (r.batchId ? ` #${r.batchId}` : '')}</td>
              <td>{r.scriptName}</td>
              <td>{r.machineName}</td>
              <td>{r.accountName}</td>
              <td>{dateTime(r.startTime)}</td>
              <td>{r.endTime ? dateTime(r.endTime) : '进行中'}</td>
              <td>{r.exitStatus ?? (r.endTime ? '—' : '')}</td>
              <td>{bytes(r.outputBytes)}</td>
              <td class="ops">
                <button class="link" onClick={() => setShown(r.id)}>
                  详情
                </button>
              </td>
            </tr>
          ))}
          {!list.loading && rows.length === 0 && (
            <tr>
              <td colSpan={10} class="empty">
                暂无执行记录
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <Pager num={page} size={PAGE_SIZE} total={list.data?.total ?? 0} onPage={setPage} />
      {shown !== 0 && <RunDetail id={shown} onClose={() => setShown(0)} />}
    </section>
  );
}

function RunDetail(props: { id: number; onClose: () => void }) {
  const run = useLoad(() => api.get<ScriptRunDetail>(`/script-runs/${props.id}`), [props.id]);
  const r = run.data;
  return (
    <Modal title={`执行记录 #${props.id}`} onClose={props.onClose} wide>
      <ErrorLine error={run.error} />
      {r && (
        <div class="form">
          <p>
            {r.scriptName} @ {r.machineName}，{r.accountName}，{dateTime(r.startTime)} – {dateTime(r.endTime)}，退出码 {r.exitStatus ?? '—'}
          </p>
          <pre class="script" aria-label="执行的脚本">
            {r.script}
          </pre>
          <pre class="output" aria-label="输出">
            {r.output}
          </pre>
          {r.outputBytes > 1 << 20 && <p class="hint">输出共 {bytes(r.outputBytes)}，仅保留前 1 MiB</p>}
        </div>
      )}
    </Modal>
  );
}
