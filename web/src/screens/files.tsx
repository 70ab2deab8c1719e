import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { lazy } from '../lazy';
import { api, download, saveBlob, upload, type PageResult } from '../api';
import { baseName, bytes, parentDir } from '../format';
import type { MachineFileInfo, MachineFileVO } from '../model';
import { go, href } from '../route';
import { Busy, Confirm, ErrorLine, Field, FormActions, Modal, Pager, ProgressBar, messageOf, useLoad } from '../ui';
import { can, useMe } from './me';

const INLINE_LIMIT = 5 * 1024 * 1024;
const PAGE_SIZE = 10;
const ROOT_TYPES: Record<number, string> = { 1: '目录', 2: '文件' };

export function FileRoots({ machineId }: { machineId: number }) {
  const admin = can(useMe(), 'admin');
  const [page, setPage] = useState(1);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<MachineFileVO | null>(null);
  const roots = useLoad(
    () => api.get<PageResult<MachineFileVO>>(`/machines/${machineId}/files`, { pageNum: page, pageSize: PAGE_SIZE }),
    [machineId, page],
  );
  const rows = roots.data?.list ?? [];
  return (
    <section>
      <div class="toolbar">
        <a href={href('/hosts')}>← 主机</a>
        <h2>主机 #{machineId} 文件根目录</h2>
        {admin && (
          <button class="primary" onClick={() => setAdding(true)}>
            添加根目录
          </button>
        )}
        {roots.loading && <Busy text="加载中" />}
      </div>
      <ErrorLine error={roots.error} />
      <table class="grid" aria-label="文件根目录">
        <thead>
          <tr>
            <th>ID</th>
            <th>名称</th>
            <th>路径</th>
            <th>类型</th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.id ?? 0}>
              <td>{r.id}</td>
              <td>{r.name}</td>
              <td>
                <a href={href(`/hosts/${machineId}/files/${r.id}`, { path: r.path ?? '' })}>{r.path}</a>
              </td>
              <td>{ROOT_TYPES[r.type ?? 0] ?? r.type}</td>
              <td class="ops">
                <a href={href(`/hosts/${machineId}/files/${r.id}`, { path: r.path ?? '' })}>浏览</a>
                {admin && (
                  <button class="link danger" onClick={() => setRemoving(r)}>
                    删除
                  </button>
                )}
              </td>
            </tr>
          ))}
          {!roots.loading && rows.length === 0 && (
            <tr>
              <td colSpan={5} class="empty">
                暂无根目录
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <Pager num={page} size={PAGE_SIZE} total={roots.data?.total ?? 0} onPage={setPage} />
      {adding && (
        <RootForm
          machineId={machineId}
          onClose={() => setAdding(false)}
          onSaved={() => {
            setAdding(false);
            roots.reload();
          }}
        />
      )}
      {removing && (
        <Confirm
          text={`删除根目录“${removing.name}”（${removing.path}）？主机上的文件不受影响。`}
          onYes={async () => {
            await api.del(`/machines/${machineId}/files/${removing.id}`);
            roots.reload();
          }}
          onClose={() => setRemoving(null)}
        />
      )}
    </section>
  );
}

function RootForm(props: { machineId: number; onClose: () => void; onSaved: () => void }) {
  const [f, setF] = useState({ name: '', path: '', type: 1 });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.post(`/machines/${props.machineId}/files`, { id: 0, machineId: props.machineId, ...f });
      props.onSaved();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title="添加根目录" onClose={props.onClose}>
      <form class="form" onSubmit={save} aria-label="根目录">
        <Field label="名称">
          <input name="name" value={f.name} onInput={(e) => setF({ ...f, name: e.currentTarget.value })} required />
        </Field>
        <Field label="路径">
          <input name="path" value={f.path} onInput={(e) => setF({ ...f, path: e.currentTarget.value })} required placeholder="/home/app" />
        </Field>
        <Field label="类型">
          <select name="type" value={f.type} onChange={(e) => setF({ ...f, type: Number(e.currentTarget.value) })}>
            <option value={1}>目录</option>
            <option value={2}>文件</option>
          </select>
        </Field>
        <ErrorLine error={error} />
        <FormActions busy={busy} busyText="保存中" onClose={props.onClose} />
      </form>
    </Modal>
  );
}

interface Transfer {
  label: string;
  done: number;
  total: number;
}

type SortKey = 'name' | 'size' | 'type';

function sortEntries(list: MachineFileInfo[], key: SortKey, asc: boolean): MachineFileInfo[] {
  const byName = (a: MachineFileInfo, b: MachineFileInfo) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  const cmp = (a: MachineFileInfo, b: MachineFileInfo) => {
    if (key === 'size') return a.size - b.size || byName(a, b);
    if (key === 'type') return (a.type === 'd' ? 0 : 1) - (b.type === 'd' ? 0 : 1) || byName(a, b);
    return byName(a, b);
  };
  const out = [...list].sort(cmp);
  return asc ? out : out.reverse();
}

const ROW_HEIGHT = 33;
const OVERSCAN = 10;
const FIRST_ROWS = 60;

interface RowRange {
  start: number;
  end: number;
  rowHeight: number;
}

// The rows of a long listing that are within reach of the page's scroll position. Only
// those go into the page: laying out thousands of table rows is what made a large
// directory slow to show. Rows have one fixed height, measured from a rendered row.
function useVisibleRows(count: number, body: { current: HTMLTableSectionElement | null }): RowRange {
  const [range, setRange] = useState<RowRange>({ start: 0, end: Math.min(count, FIRST_ROWS), rowHeight: ROW_HEIGHT });
  const update = useCallback(() => {
    const el = body.current;
    if (!el) return;
    setRange((r) => {
      const sample = el.querySelector<HTMLElement>('tr[aria-rowindex]');
      const rowHeight = sample ? sample.getBoundingClientRect().height || r.rowHeight : r.rowHeight;
      const top = el.getBoundingClientRect().top;
      const start = Math.min(count, Math.max(0, Math.floor(-top / rowHeight) - OVERSCAN));
      const end = Math.min(count, Math.max(start, Math.ceil((innerHeight - top) / rowHeight) + OVERSCAN));
      return r.start === start && r.end === end && Math.abs(r.rowHeight - rowHeight) < 0.01 ? r : { start, end, rowHeight };
    });
  }, [count, body]);
  useLayoutEffect(() => {
    update();
    addEventListener('scroll', update, { passive: true });
    addEventListener('resize', update);
    return () => {
      removeEventListener('scroll', update);
      removeEventListener('resize', update);
    };
  }, [update]);
  // A changed measure (a first row rendered, another font) is applied after the paint.
  useEffect(update);
  return range.end > count ? { ...range, start: Math.min(range.start, count), end: count } : range;
}

// Stands in for the rows above or below the ones in the page, so the scroll bar is true.
function Spacer({ height }: { height: number }) {
  return (
    <tr class="pad" aria-hidden="true">
      <td colSpan={4} style={{ height: `${height}px` }} />
    </tr>
  );
}

function joinPath(dir: string, name: string): string {
  return (dir.endsWith('/') ? dir : dir + '/') + name;
}

export function FileBrowser({ machineId, fileId, path }: { machineId: number; fileId: number; path: string }) {
  const writer = can(useMe(), 'use');
  const base = `/machines/${machineId}/files/${fileId}`;
  const [opened, setOpened] = useState<MachineFileInfo | null>(null);
  const [removing, setRemoving] = useState<MachineFileInfo | null>(null);
  const [renaming, setRenaming] = useState<MachineFileInfo | null>(null);
  const [details, setDetails] = useState<MachineFileInfo | null>(null);
  const [making, setMaking] = useState(false);
  const [transfer, setTransfer] = useState<Transfer | null>(null);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState<{ key: SortKey; asc: boolean }>({ key: 'name', asc: true });
  const [dragging, setDragging] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const dir = useLoad(() => api.get<MachineFileInfo[] | null>(`${base}/read-dir`, { path }), [base, path]);
  // A directory that failed to load shows nothing of the one before.
  const entries = dir.error ? [] : (dir.data ?? []);
  const shown = useMemo(() => {
    const needle = filter.trim().toLowerCase();
    const kept = needle ? entries.filter((f) => f.name.toLowerCase().includes(needle)) : entries;
    return sortEntries(kept, sort.key, sort.asc);
  }, [entries, filter, sort]);
  const body = useRef<HTMLTableSectionElement>(null);
  const rows = useVisibleRows(shown.length, body);
  const open = (p: string) => go(`/hosts/${machineId}/files/${fileId}`, { path: p });
  const sortBy = (key: SortKey) => setSort((s) => ({ key, asc: s.key === key ? !s.asc : true }));
  const arrow = (key: SortKey) => (sort.key === key ? (sort.asc ? ' ▲' : ' ▼') : '');

  const fetchFile = async (f: MachineFileInfo) => {
    setError('');
    setTransfer({ label: `下载 ${f.name}`, done: 0, total: f.size });
    try {
      const blob = await download(`${base}/read`, { path: f.path, type: 1 }, (done, total) =>
        setTransfer({ label: `下载 ${f.name}`, done, total: total || f.size }),
      );
      saveBlob(blob, f.name);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setTransfer(null);
    }
  };

  const send = async (files: File[]) => {
    setError('');
    try {
      for (const file of files) {
        const existing = entries.find((f) => f.name === file.name);
        if (existing && !confirm(`${existing.type === 'd' ? '目录' : '文件'} ${file.name} 已存在，上传将覆盖它。继续？`)) continue;
        setTransfer({ label: `上传 ${file.name}`, done: 0, total: file.size });
        await upload(`${base}/upload`, { path }, file, (done, total) => setTransfer({ label: `上传 ${file.name}`, done, total }));
      }
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setTransfer(null);
      if (fileInput.current) fileInput.current.value = '';
      dir.reload();
    }
  };

  return (
    <section
      class={dragging ? 'drop-target' : ''}
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        const files = [...(e.dataTransfer?.files ?? [])];
        if (files.length) send(files);
      }}
    >
      <div class="toolbar sticky" role="toolbar" aria-label="文件操作">
        <a href={href(`/hosts/${machineId}/files`)}>← 根目录</a>
        <h2 class="path" title={path}>
          {path || '/'}
        </h2>
        <button onClick={() => open(parentDir(path))}>上级目录</button>
        <button onClick={dir.reload}>刷新</button>
        {writer && <button onClick={() => setMaking(true)}>新建目录</button>}
        <label class="button primary" hidden={!writer}>
          上传文件
          <input
            ref={fileInput}
            type="file"
            name="upload"
            hidden
            multiple
            onChange={(e) => {
              const files = [...(e.currentTarget.files ?? [])];
              if (files.length) send(files);
            }}
          />
        </label>
        <input type="search" name="filter" aria-label="筛选" placeholder="筛选文件名" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
        {dir.loading && <Busy text="加载中" />}
      </div>
      {transfer && <ProgressBar label={transfer.label} done={transfer.done} total={transfer.total} />}
      <ErrorLine error={dir.error || error} />
      <table class="grid files" aria-label="文件列表" aria-rowcount={shown.length + 1}>
        <colgroup>
          <col />
          <col class="type" />
          <col class="size" />
          <col class="ops" />
        </colgroup>
        <thead>
          <tr aria-rowindex={1}>
            <th aria-sort={sort.key === 'name' ? (sort.asc ? 'ascending' : 'descending') : 'none'}>
              <button class="plain" onClick={() => sortBy('name')}>名称{arrow('name')}</button>
            </th>
            <th aria-sort={sort.key === 'type' ? (sort.asc ? 'ascending' : 'descending') : 'none'}>
              <button class="plain" onClick={() => sortBy('type')}>类型{arrow('type')}</button>
            </th>
            <th aria-sort={sort.key === 'size' ? (sort.asc ? 'ascending' : 'descending') : 'none'}>
              <button class="plain" onClick={() => sortBy('size')}>大小{arrow('size')}</button>
            </th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody ref={body}>
          {rows.start > 0 && <Spacer height={rows.start * rows.rowHeight} />}
          {shown.slice(rows.start, rows.end).map((f, i) => (
            <tr key={f.path} aria-rowindex={rows.start + i + 2}>
              <td title={f.name}>
                {f.type === 'd' ? (
                  <a href={href(`/hosts/${machineId}/files/${fileId}`, { path: f.path })}>{f.name}/</a>
                ) : (
                  <span>{f.name}</span>
                )}
              </td>
              <td>{f.type === 'd' ? '目录' : '文件'}</td>
              <td>{f.type === 'd' ? '' : bytes(f.size)}</td>
              <td class="ops">
                {f.type !== 'd' && (
                  <>
                    <button
                      class="link"
                      disabled={f.size >= INLINE_LIMIT}
                      title={f.size >= INLINE_LIMIT ? '文件超过 5 MiB，请下载查看' : ''}
                      onClick={() => setOpened(f)}
                    >
                      编辑
                    </button>
                    <button class="link" onClick={() => fetchFile(f)} disabled={!!transfer}>
                      下载
                    </button>
                  </>
                )}
                <button class="link" onClick={() => setDetails(f)}>
                  详情
                </button>
                {writer && (
                  <button class="link" onClick={() => setRenaming(f)}>
                    重命名
                  </button>
                )}
                {writer && (
                  <button class="link danger" onClick={() => setRemoving(f)}>
                    删除
                  </button>
                )}
              </td>
            </tr>
          ))}
          {rows.end < shown.length && <Spacer height={(shown.length - rows.end) * rows.rowHeight} />}
          {!dir.loading && !dir.error && shown.length === 0 && (
            <tr>
              <td colSpan={4} class="empty">
                {entries.length ? '没有匹配的文件' : '空目录'}
              </td>
            </tr>
          )}
        </tbody>
      </table>
      {opened && (
        <FileEditor base={base} file={opened} onClose={() => setOpened(null)} onSaved={dir.reload} onDownload={() => fetchFile(opened)} />
      )}
      {making && (
        <NameDialog
          title="新建目录"
          initial=""
          onClose={() => setMaking(false)}
          onSubmit={async (name) => {
            await api.post(`${base}/mkdir`, { path: joinPath(path, name) });
            dir.reload();
          }}
        />
      )}
      {renaming && (
        <NameDialog
          title={`重命名 ${renaming.name}`}
          initial={renaming.name}
          onClose={() => setRenaming(null)}
          onSubmit={async (name) => {
            await api.post(`${base}/rename`, { path: renaming.path, newPath: joinPath(parentDir(renaming.path), name) });
            dir.reload();
          }}
        />
      )}
      {details && <FileDetails base={base} file={details} onClose={() => setDetails(null)} />}
      {removing && (
        <Confirm
          text={`删除${removing.type === 'd' ? '目录' : '文件'} ${removing.path}？此操作不可撤销。`}
          onYes={async () => {
            await api.del(`${base}/remove`, { path: removing.path });
            dir.reload();
          }}
          onClose={() => setRemoving(null)}
        />
      )}
    </section>
  );
}

// One name for a new folder or a rename; a "/" would leave the directory shown.
function NameDialog(props: { title: string; initial: string; onClose: () => void; onSubmit: (name: string) => Promise<void> }) {
  const [name, setName] = useState(props.initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async (e: Event) => {
    e.preventDefault();
    const n = name.trim();
    if (!n || n.includes('/') || n === '.' || n === '..') {
      setError('名称不能为空，也不能含有 /');
      return;
    }
    setBusy(true);
    setError('');
    try {
      await props.onSubmit(n);
      props.onClose();
    } catch (err) {
      setError(messageOf(err));
      setBusy(false);
    }
  };
  return (
    <Modal title={props.title} onClose={props.onClose}>
      <form class="form" onSubmit={submit} aria-label={props.title}>
        <Field label="名称">
          <input name="name" value={name} autoFocus onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <ErrorLine error={error} />
        <FormActions busy={busy} busyText="保存中" submit="确定" onClose={props.onClose} />
      </form>
    </Modal>
  );
}

interface FileStat {
  name: string;
  path: string;
  size: number;
  mode: string;
  uid: number;
  gid: number;
  mtime: string;
}

function FileDetails(props: { base: string; file: MachineFileInfo; onClose: () => void }) {
  const info = useLoad(() => api.get<FileStat>(`${props.base}/stat`, { path: props.file.path }), [props.base, props.file.path]);
  const d = info.data;
  return (
    <Modal title={`详情 ${props.file.name}`} onClose={props.onClose}>
      <ErrorLine error={info.error} />
      {info.loading && <Busy text="读取中" />}
      {d && !info.error && (
        <dl class="details" aria-label="文件详情">
          <dt>路径</dt>
          <dd>{d.path}</dd>
          <dt>大小</dt>
          <dd>
            {bytes(d.size)}（{d.size} 字节）
          </dd>
          <dt>权限</dt>
          <dd class="mode">{d.mode}</dd>
          <dt>属主</dt>
          <dd>
            uid {d.uid} / gid {d.gid}
          </dd>
          <dt>修改时间</dt>
          <dd>{new Date(d.mtime).toLocaleString()}</dd>
        </dl>
      )}
    </Modal>
  );
}

const CodeEditor = lazy(() => import('./file_editor').then((m) => m.CodeEditor));
const BINARY = '二进制文件，请下载查看';
const UNSAVED = '有未保存的修改，确定放弃？';

// The exact bytes of a file as text, or null when they are not UTF-8 text (a NUL, or an
// invalid sequence): such a file is never handed to the editor, so never written back.
async function readText(base: string, path: string): Promise<string | null> {
  const blob = await download(`${base}/read`, { path, type: 1 }, () => {});
  const raw = new Uint8Array(await blob.arrayBuffer());
  if (raw.includes(0)) return null;
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(raw);
  } catch {
    return null;
  }
}

// A failed save keeps the text in the editor; closing with unsaved edits asks first.
function FileEditor(props: { base: string; file: MachineFileInfo; onClose: () => void; onSaved: () => void; onDownload: () => void }) {
  const writer = can(useMe(), 'use');
  const content = useLoad(() => readText(props.base, props.file.path), [props.base, props.file.path]);
  const [text, setText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [saved, setSaved] = useState(false);
  const [savedText, setSavedText] = useState<string | null>(null);
  const original = savedText ?? content.data ?? null;
  const value = text ?? original ?? '';
  const dirty = text !== null && text !== original;
  const binary = !content.loading && !content.error && content.data === null;
  const state = useRef({ value, dirty, busy, binary });
  state.current = { value, dirty, busy, binary };
  const save = async () => {
    const s = state.current;
    if (s.busy || s.binary || content.loading || content.error) return;
    setBusy(true);
    setError('');
    setSaved(false);
    try {
      await api.post(`${props.base}/write`, { path: props.file.path, content: s.value });
      setSavedText(s.value);
      setText(null);
      setSaved(true);
      props.onSaved();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const close = useCallback(() => {
    if (state.current.dirty && !confirm(UNSAVED)) return;
    props.onClose();
  }, [props.onClose]);
  // Ctrl+S anywhere in the dialog; the editor's own binding has handled it already.
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    const f = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 's' || e.defaultPrevented) return;
      e.preventDefault();
      saveRef.current();
    };
    addEventListener('keydown', f);
    return () => removeEventListener('keydown', f);
  }, []);
  useEffect(() => {
    const f = (e: BeforeUnloadEvent) => {
      if (state.current.dirty) e.preventDefault();
    };
    addEventListener('beforeunload', f);
    return () => removeEventListener('beforeunload', f);
  }, []);
  return (
    <Modal title={`编辑 ${baseName(props.file.path)}`} onClose={close} wide>
      <ErrorLine error={content.error || error} />
      {content.loading ? (
        <Busy text="读取中" />
      ) : binary ? (
        <p class="binary" role="status">
          {BINARY}
          <button class="link" onClick={props.onDownload}>
            下载
          </button>
        </p>
      ) : (
        !content.error && (
          <CodeEditor
            name={props.file.name}
            text={original ?? ''}
            onChange={(t) => {
              setText(t);
              setSaved(false);
            }}
            onSave={save}
          />
        )
      )}
      <div class="actions">
        {dirty && <span class="dirty">未保存</span>}
        {saved && !dirty && <span class="ok">已保存</span>}
        <button onClick={close}>关闭</button>
        {writer && (
          <button class="primary" disabled={busy || content.loading || !!content.error || binary} onClick={save}>
            {busy ? <Busy text="保存中" /> : '保存'}
          </button>
        )}
      </div>
    </Modal>
  );
}
