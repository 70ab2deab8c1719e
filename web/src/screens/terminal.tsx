import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { terminalUrl } from '../api';
import { href } from '../route';

// Texts the service sends in place of a shell before it drops the connection.
const REFUSALS = ['没有权限', 'query param not int', 'machineId错误', '获取客户端错误', '连接失败'];

type State = { kind: 'connecting' } | { kind: 'open' } | { kind: 'closed'; reason: string };

export function TerminalScreen({ machineId }: { machineId: number }) {
  const box = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<State>({ kind: 'connecting' });
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    const term = new Terminal({ cursorBlink: true, fontSize: 14, lineHeight: 1.15, scrollback: 5000 });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(box.current!);
    fit.fit();
    setState({ kind: 'connecting' });

    const ws = new WebSocket(terminalUrl(machineId, term.cols, term.rows));
    let last = '';
    const send = (m: object) => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify(m));
    ws.onopen = () => {
      setState({ kind: 'open' });
      term.focus();
    };
    ws.onmessage = (e) => {
      const text = typeof e.data === 'string' ? e.data : '';
      last = text;
      term.write(text);
    };
    ws.onclose = (e) => {
      const refused = REFUSALS.includes(last.trim()) ? last.trim() : '';
      setState({ kind: 'closed', reason: refused || (e.code === 1000 ? '连接已关闭' : `连接已断开 (${e.code})`) });
    };
    const input = term.onData((d) => send({ type: 'cmd', msg: d }));
    const resize = term.onResize(({ cols, rows }) => send({ type: 'resize', cols, rows }));
    const onWindow = () => fit.fit();
    addEventListener('resize', onWindow);
    return () => {
      removeEventListener('resize', onWindow);
      input.dispose();
      resize.dispose();
      ws.onclose = null;
      ws.close(1000);
      term.dispose();
    };
  }, [machineId, generation]);

  return (
    <div class="terminal-screen">
      <div class="terminal-bar">
        <a href={href('/hosts')}>← 主机</a>
        <span>主机 #{machineId} 终端</span>
        <span class={`term-state ${state.kind}`} role="status">
          {state.kind === 'connecting' ? '连接中…' : state.kind === 'open' ? '已连接' : state.reason}
        </span>
        <button onClick={() => setGeneration(generation + 1)}>重新连接</button>
      </div>
      <div class="terminal-box" ref={box} data-testid="terminal" />
    </div>
  );
}
