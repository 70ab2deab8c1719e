import 'asciinema-player/dist/bundle/asciinema-player.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, session, url, type PageResult } from '../api';
import { bytes, dateTime } from '../format';
import { href } from '../route';
import { ErrorLine, Modal, Pager, useLoad } from '../ui';

const PAGE_SIZE = 20;
const SPEEDS = [0.5, 1, 2, 4];

export interface TerminalSessionVO {
  id: number;
  machineId: number;
  machineName: string;
  machineAddress: string;
  accountId: number;
  accountName: string;
  clientAddress: string;
  startTime: string | null;
  endTime: string | null;
  endReason: string | null;
  exitStatus: number | null;
  outputBytes: number;
  recordingBytes: number;
}

const REASONS: Record<string, string> = {
  browser: '浏览器关闭',
  exit: '退出',
  lost: '连接中断',
  shutdown: '服务停止',
  error: '打开失败',
};

function reasonText(s: TerminalSessionVO): string {
  if (!s.endReason) return '进行中';
  const text = REASONS[s.endReason] ?? s.endReason;
  return s.endReason === 'exit' && s.exitStatus !== null ? `${text}（状态 ${s.exitStatus}）` : text;
}

function idOf(text: string): number | undefined {
  const n = Number(text);
  return Number.isInteger(n) && n > 0 ? n : undefined;
}

export function Recordings({ machineId }: { machineId?: number }) {
  const [machine, setMachine] = useState(machineId ? String(machineId) : '');
  const [account, setAccount] = useState('');
  const [page, setPage] = useState(1);
  const [playing, setPlaying] = useState<TerminalSessionVO | null>(null);
  const list = useLoad(
    () =>
      api.get<PageResult<TerminalSessionVO>>('/terminal-sessions', {
        machineId: idOf(machine),
        accountId: idOf(account),
        pageNum: page,
        pageSize: PAGE_SIZE,
      }),
    [machine, account, page],
  );
  const rows = list.data?.list ?? [];
  return (
    <section>
      <div class="toolbar">
        {machineId ? <a href={href('/hosts')}>← 主机</a> : null}
        <h2>{machineId ? `主机 #${machineId} 最近的会话` : '会话记录'}</h2>
        <label>
          主机ID{' '}
          <input name="machineId" size={6} value={machine} onInput={(e) => (setPage(1), setMachine(e.currentTarget.value))} />
        </label>
        <label>
          账号ID{' '}
          <input name="accountId" size={6} value={account} onInput={(e) => (setPage(1), setAccount(e.currentTarget.value))} />
        </label>
      </div>
      <ErrorLine error={list.error} />
      <table class="sessions">
        <thead>
          <tr>
            <th>ID</th>
            <th>主机</th>
            <th>账号</th>
            <th>来源</th>
            <th>开始</th>
            <th>结束</th>
            <th>结束原因</th>
            <th>输出</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {rows.map((s) => (
            <tr key={s.id}>
              <td>{s.id}</td>
              <td>
                {s.machineName} ({s.machineAddress})
              </td>
              <td>{s.accountName}</td>
              <td>{s.clientAddress}</td>
              <td>{dateTime(s.startTime)}</td>
              <td>{dateTime(s.endTime)}</td>
              <td>{reasonText(s)}</td>
              <td>{bytes(s.outputBytes)}</td>
              <td class="ops">
                {s.recordingBytes > 0 || !s.endReason ? (
                  <button class="link" onClick={() => setPlaying(s)}>
                    回放
                  </button>
                ) : null}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager num={page} size={PAGE_SIZE} total={list.data?.total ?? 0} onPage={setPage} />
      {playing && <Player session={playing} onClose={() => setPlaying(null)} />}
    </section>
  );
}

interface PlayerHandle {
  dispose(): void;
}

function Player({ session: s, onClose }: { session: TerminalSessionVO; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [cast, setCast] = useState<string | null>(null);
  const [speed, setSpeed] = useState(1);
  const [error, setError] = useState('');

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const res = await fetch(url(`/terminal-sessions/${s.id}/recording`), {
          headers: { Authorization: session.token() },
        });
        const text = await res.text();
        if (res.headers.get('Content-Type') !== 'application/x-asciicast') {
          setError(JSON.parse(text).msg ?? text);
          return;
        }
        if (!gone) setCast(text);
      } catch (e) {
        setError((e as Error).message);
      }
    })();
    return () => {
      gone = true;
    };
  }, [s.id]);

  useEffect(() => {
    if (cast === null || !box.current) return;
    let player: PlayerHandle | undefined;
    let gone = false;
    import('asciinema-player').then((m) => {
      if (gone || !box.current) return;
      player = m.create({ data: cast }, box.current, { speed, autoPlay: true, controls: true, fit: 'width' });
    });
    return () => {
      gone = true;
      player?.dispose();
    };
  }, [cast, speed]);

  return (
    <Modal title={`会话 #${s.id} 回放：${s.machineName} · ${s.accountName}`} onClose={onClose} wide>
      <div class="toolbar">
        <label>
          速度{' '}
          <select name="speed" value={String(speed)} onChange={(e) => setSpeed(Number(e.currentTarget.value))}>
            {SPEEDS.map((v) => (
              <option value={String(v)}>{v}×</option>
            ))}
          </select>
        </label>
      </div>
      <ErrorLine error={error} />
      <div class="player" ref={box} />
    </Modal>
  );
}
