import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, terminalUrl, type PageResult } from '../api';
import type { MachineVO } from '../model';
import { go, href } from '../route';

// Texts the service sends in place of a shell before it drops the connection.
const REFUSALS = ['没有权限', 'query param not int', 'machineId错误', '获取客户端错误', '连接失败'];
const SCROLLBACK = 10_000;
const MATCH = {
  matchBackground: '#5b4a00',
  matchOverviewRuler: '#5b4a00',
  activeMatchBackground: '#c28e00',
  activeMatchColorOverviewRuler: '#c28e00',
};

type State =
  | { kind: 'connecting' }
  | { kind: 'open'; fresh?: boolean }
  | { kind: 'reconnecting' }
  | { kind: 'closed'; reason: string };

// A terminal the service closed for a restart (1001), or whose connection was lost, is
// opened again by itself after 1 s, 2 s, 4 s, ... at most 30 s apart.
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 30_000;
// Written into the terminal when it is back: whatever ran in the old shell is gone.
const NEW_SHELL = '\r\n\x1b[33m*** 已重新连接：这是一个新的 shell，之前的会话已结束 ***\x1b[0m\r\n';

interface Tab {
  key: number;
  machineId: number;
  // Bumped to reconnect this tab only.
  generation: number;
  state: State;
}

// What the screen needs of a tab's terminal: search and focus.
interface Handle {
  term: Terminal;
  search: SearchAddon;
}

type Shortcut = 'prev' | 'next' | 'search' | 'copy' | 'paste';

// Ctrl+Shift with arrows, F, C and V: no shell or readline binding uses these, so every
// other key still reaches the terminal.
function shortcutOf(e: KeyboardEvent): Shortcut | null {
  if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return null;
  switch (e.code) {
    case 'ArrowLeft':
      return 'prev';
    case 'ArrowRight':
      return 'next';
    case 'KeyF':
      return 'search';
    case 'KeyC':
      return 'copy';
    case 'KeyV':
      return 'paste';
  }
  return null;
}

function stateText(s: State): string {
  switch (s.kind) {
    case 'connecting':
      return '连接中…';
    case 'open':
      return s.fresh ? '已连接（新的 shell）' : '已连接';
    case 'reconnecting':
      return '重新连接中…';
    case 'closed':
      return s.reason;
  }
}

// Plain http on an intranet address has no Clipboard API; the old copy command still works
// inside a key handler.
function copyText(text: string, refocus: () => void) {
  if (navigator.clipboard?.writeText) {
    navigator.clipboard.writeText(text).catch(() => {});
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  document.execCommand('copy');
  area.remove();
  refocus();
}

function Session(props: {
  tab: Tab;
  active: boolean;
  // Bumped when the shown terminal should take the keyboard again (a neighbour closed).
  focusTick: number;
  onState: (key: number, s: State) => void;
  onHandle: (key: number, h: Handle | null) => void;
  onShortcut: (s: Shortcut) => void;
}) {
  const { tab, active } = props;
  const box = useRef<HTMLDivElement>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const termRef = useRef<Terminal | null>(null);
  // The terminal's callbacks outlive a render: they read the screen's handlers through this.
  const latest = useRef(props);
  latest.current = props;

  // Made in the commit that shows the box, before the effect below fits and focuses it.
  useLayoutEffect(() => {
    // The search addon's match highlighting uses xterm's decorations, still a proposed API.
    const term = new Terminal({ cursorBlink: true, fontSize: 14, lineHeight: 1.15, scrollback: SCROLLBACK, allowProposedApi: true });
    const fit = new FitAddon();
    const search = new SearchAddon();
    term.loadAddon(fit);
    term.loadAddon(search);
    term.open(box.current!);
    fit.fit();
    fitRef.current = fit;
    termRef.current = term;
    latest.current.onHandle(tab.key, { term, search });
    const setState = (s: State) => latest.current.onState(tab.key, s);
    setState({ kind: 'connecting' });

    // The screen's shortcuts are not for the shell. Paste is left to the browser's own
    // paste, which xterm reads (bracketed paste included) without asking for clipboard access.
    term.attachCustomKeyEventHandler((e) => {
      const s = shortcutOf(e);
      if (!s) return true;
      if (e.type === 'keydown') {
        if (s === 'copy') {
          e.preventDefault();
          if (term.hasSelection()) copyText(term.getSelection(), () => term.focus());
        } else if (s !== 'paste') {
          e.preventDefault();
          latest.current.onShortcut(s);
        }
      }
      return false;
    });

    let ws: WebSocket | null = null;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let failures = 0;
    let again = false;
    const connect = () => {
      const sock = new WebSocket(terminalUrl(tab.machineId, term.cols, term.rows));
      ws = sock;
      let last = '';
      sock.onopen = () => {
        if (again) term.write(NEW_SHELL);
        setState({ kind: 'open', fresh: again });
      };
      sock.onmessage = (e) => {
        const text = typeof e.data === 'string' ? e.data : '';
        // A shell that answered has come up: the next loss starts the back-off afresh.
        if (text) failures = 0;
        last = text;
        term.write(text);
      };
      sock.onclose = (e) => {
        const refused = REFUSALS.includes(last.trim()) ? last.trim() : '';
        if (refused || e.code === 1000) {
          setState({ kind: 'closed', reason: refused || '连接已关闭' });
          return;
        }
        const wait = Math.min(RETRY_FIRST_MS * 2 ** failures, RETRY_MAX_MS);
        failures++;
        again = true;
        setState({ kind: 'reconnecting' });
        retry = setTimeout(connect, wait);
      };
    };
    connect();
    const send = (m: object) => ws?.readyState === WebSocket.OPEN && ws.send(JSON.stringify(m));
    const input = term.onData((d) => send({ type: 'cmd', msg: d }));
    const resize = term.onResize(({ cols, rows }) => send({ type: 'resize', cols, rows }));
    return () => {
      input.dispose();
      resize.dispose();
      clearTimeout(retry);
      if (ws) {
        ws.onclose = null;
        ws.close(1000);
      }
      latest.current.onHandle(tab.key, null);
      fitRef.current = null;
      termRef.current = null;
      term.dispose();
    };
  }, [tab.machineId, tab.generation]);

  // A hidden terminal cannot be measured: it is fitted when it is shown. Focus moves in the
  // same commit, so no key typed right after a switch goes astray.
  useLayoutEffect(() => {
    if (!active) return;
    const fitNow = () => fitRef.current?.fit();
    fitNow();
    termRef.current?.focus();
    addEventListener('resize', fitNow);
    return () => removeEventListener('resize', fitNow);
  }, [active, tab.generation, props.focusTick]);

  return (
    <div
      class="terminal-box"
      ref={box}
      role="tabpanel"
      id={`term-panel-${tab.key}`}
      aria-labelledby={`term-tab-${tab.key}`}
      data-testid="terminal"
      hidden={!active}
    />
  );
}

function SearchBar(props: { handle: Handle | undefined; onClose: () => void }) {
  const { handle } = props;
  const [text, setText] = useState('');
  const [result, setResult] = useState<{ index: number; count: number } | null>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    if (!handle) return;
    const sub = handle.search.onDidChangeResults(({ resultIndex, resultCount }) => setResult({ index: resultIndex, count: resultCount }));
    return () => {
      sub.dispose();
      handle.search.clearDecorations();
    };
  }, [handle]);

  // Typing searches as it goes (the match grows in place); Enter and the buttons step.
  const find = (what: string, back: boolean, incremental = false) => {
    if (!handle) return;
    if (!what) {
      handle.search.clearDecorations();
      setResult(null);
      return;
    }
    const options = { decorations: MATCH, incremental };
    if (back) handle.search.findPrevious(what, options);
    else handle.search.findNext(what, options);
  };
  const close = () => {
    handle?.search.clearDecorations();
    props.onClose();
    handle?.term.focus();
  };

  return (
    <div class="terminal-search" role="search">
      <input
        ref={input}
        aria-label="搜索终端"
        placeholder="搜索回滚内容"
        value={text}
        onInput={(e) => {
          setText(e.currentTarget.value);
          find(e.currentTarget.value, false, true);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            find(text, e.shiftKey);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            close();
          }
        }}
      />
      <button onClick={() => find(text, true)}>上一个</button>
      <button onClick={() => find(text, false)}>下一个</button>
      <span class="search-count" aria-live="polite">
        {result === null ? '' : result.count === 0 ? '无结果' : `${result.index + 1}/${result.count}`}
      </span>
      <button class="plain" aria-label="关闭搜索" onClick={close}>
        ×
      </button>
    </div>
  );
}

export function TerminalScreen({ machineId }: { machineId: number }) {
  const nextKey = useRef(1);
  const newTab = (id: number): Tab => ({ key: nextKey.current++, machineId: id, generation: 0, state: { kind: 'connecting' } });
  const [tabs, setTabs] = useState<Tab[]>(() => [newTab(machineId)]);
  const [activeKey, setActiveKey] = useState(() => tabs[0].key);
  const [searching, setSearching] = useState(false);
  const [focusTick, setFocusTick] = useState(0);
  const [handles, setHandles] = useState<Map<number, Handle>>(() => new Map());
  const [hosts, setHosts] = useState<MachineVO[]>([]);

  // Names for the tabs and the picker; read again when the picker is opened, so a host
  // added meanwhile is there. A failure leaves the numbers as labels.
  const loadHosts = () =>
    api
      .get<PageResult<MachineVO>>('/machines', { pageNum: 1, pageSize: 1000 })
      .then((r) => setHosts(r.list ?? []))
      .catch(() => {});
  useEffect(() => {
    loadHosts();
  }, []);

  const open = (id: number) => {
    const t = newTab(id);
    setTabs((ts) => [...ts, t]);
    setActiveKey(t.key);
  };
  // A link to another host's terminal while this screen is open adds a tab.
  const firstRoute = useRef(true);
  useEffect(() => {
    if (firstRoute.current) {
      firstRoute.current = false;
      return;
    }
    open(machineId);
  }, [machineId]);

  const close = (key: number) => {
    const i = tabs.findIndex((t) => t.key === key);
    const rest = tabs.filter((t) => t.key !== key);
    if (rest.length === 0) {
      go('/hosts');
      return;
    }
    setTabs(rest);
    if (key === activeKey) setActiveKey(rest[Math.min(i, rest.length - 1)].key);
    setFocusTick((n) => n + 1);
  };
  const update = (key: number, f: (t: Tab) => Tab) => setTabs((ts) => ts.map((t) => (t.key === key ? f(t) : t)));
  const onState = (key: number, state: State) => update(key, (t) => ({ ...t, state }));
  const onHandle = (key: number, h: Handle | null) =>
    setHandles((m) => {
      const n = new Map(m);
      if (h) n.set(key, h);
      else n.delete(key);
      return n;
    });
  const step = (by: number) => {
    const i = tabs.findIndex((t) => t.key === activeKey);
    setActiveKey(tabs[(i + by + tabs.length) % tabs.length].key);
  };
  const onShortcut = (s: Shortcut) => {
    if (s === 'prev') step(-1);
    else if (s === 'next') step(1);
    else if (s === 'search') setSearching(true);
  };

  // The same shortcuts while the focus is outside the terminal; in a text field the arrows
  // keep selecting words.
  useEffect(() => {
    const f = (e: KeyboardEvent) => {
      const target = e.target as Element | null;
      if (target?.closest?.('.xterm')) return;
      const s = shortcutOf(e);
      const typing = target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;
      if (s === 'search' || ((s === 'prev' || s === 'next') && !typing)) {
        e.preventDefault();
        onShortcut(s);
      }
    };
    addEventListener('keydown', f);
    return () => removeEventListener('keydown', f);
  });

  const hostName = (id: number) => hosts.find((m) => m.id === id)?.name || `主机 #${id}`;
  // Several tabs of one host are told apart by their number among that host's tabs.
  const label = (t: Tab) => {
    const same = tabs.filter((o) => o.machineId === t.machineId);
    return same.length > 1 ? `${hostName(t.machineId)} (${same.indexOf(t) + 1})` : hostName(t.machineId);
  };
  const active = tabs.find((t) => t.key === activeKey) ?? tabs[0];

  return (
    <div class="terminal-screen">
      <div class="terminal-bar">
        <a href={href('/hosts')}>← 主机</a>
        <div class="term-tabs" role="tablist" aria-label="终端">
          {tabs.map((t) => (
            <span class={`term-tab ${t.state.kind}${t.key === active.key ? ' current' : ''}`} key={t.key}>
              <button
                role="tab"
                id={`term-tab-${t.key}`}
                aria-controls={`term-panel-${t.key}`}
                aria-selected={t.key === active.key}
                title={`${stateText(t.state)}（Ctrl+Shift+←/→ 切换）`}
                onClick={() => setActiveKey(t.key)}
              >
                {label(t)}
              </button>
              <button class="plain" aria-label={`关闭 ${label(t)}`} onClick={() => close(t.key)}>
                ×
              </button>
            </span>
          ))}
          <button class="plain" aria-label="新标签" title="同一主机的新终端" onClick={() => open(active.machineId)}>
            +
          </button>
          <select
            aria-label="打开主机"
            value=""
            onFocus={loadHosts}
            onChange={(e) => {
              const id = Number(e.currentTarget.value);
              e.currentTarget.value = '';
              if (id) open(id);
            }}
          >
            <option value="">打开主机…</option>
            {hosts.map((h) => (
              <option value={String(h.id)} key={h.id}>
                {hostName(h.id ?? 0)}
              </option>
            ))}
          </select>
        </div>
        <span class={`term-state ${active.state.kind}`} role="status">
          {stateText(active.state)}
        </span>
        <button title="Ctrl+Shift+F" onClick={() => setSearching(true)}>
          搜索
        </button>
        <button onClick={() => update(active.key, (t) => ({ ...t, generation: t.generation + 1 }))}>重新连接</button>
      </div>
      {searching && <SearchBar key={active.key} handle={handles.get(active.key)} onClose={() => setSearching(false)} />}
      {tabs.map((t) => (
        <Session
          key={t.key}
          tab={t}
          active={t.key === active.key}
          focusTick={focusTick}
          onState={onState}
          onHandle={onHandle}
          onShortcut={onShortcut}
        />
      ))}
    </div>
  );
}
