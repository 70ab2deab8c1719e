import { useRef, useState } from 'preact/hooks';
import { api, download, saveBlob, upload, type PageResult } from '../api';
import { baseName, bytes, parentDir } from '../format';
import type { MachineFileInfo, MachineFileVO } from '../model';
import { go, href } from '../route';
import { Busy, Confirm, ErrorLine, Field, FormActions, Modal, Pager, ProgressBar, messageOf, useLoad } from '../ui';

const INLINE_LIMIT = 5 * 1024 * 1024;
const PAGE_SIZE = 10;
const ROOT_TYPES: Record<number, string> = { 1: '目录', 2: '文件' };

export function FileRoots({ machineId }: { machineId: number }) {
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
        <button class="primary" onClick={() => setAdding(true)}>
          添加根目录
        </button>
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
                <button class="link danger" onClick={() => setRemoving(r)}>
                  删除
                </button>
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

export function FileBrowser({ machineId, fileId, path }: { machineId: number; fileId: number; path: string }) {
  const base = `/machines/${machineId}/files/${fileId}`;
  const [opened, setOpened] = useState<MachineFileInfo | null>(null);
  const [removing, setRemoving] = useState<MachineFileInfo | null>(null);
  const [transfer, setTransfer] = useState<Transfer | null>(null);
  const [error, setError] = useState('');
  const fileInput = useRef<HTMLInputElement>(null);
  const dir = useLoad(() => api.get<MachineFileInfo[] | null>(`${base}/read-dir`, { path }), [base, path]);
  const entries = dir.data ?? [];
  const open = (p: string) => go(`/hosts/${machineId}/files/${fileId}`, { path: p });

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

  const send = async (file: File) => {
    setError('');
    setTransfer({ label: `上传 ${file.name}`, done: 0, total: file.size });
    try {
      await upload(`${base}/upload`, { path }, file, (done, total) => setTransfer({ label: `上传 ${file.name}`, done, total }));
      dir.reload();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setTransfer(null);
      if (fileInput.current) fileInput.current.value = '';
    }
  };

  return (
    <section>
      <div class="toolbar">
        <a href={href(`/hosts/${machineId}/files`)}>← 根目录</a>
        <h2 class="path" title={path}>
          {path || '/'}
        </h2>
        <button onClick={() => open(parentDir(path))}>上级目录</button>
        <button onClick={dir.reload}>刷新</button>
        <label class="button primary">
          上传文件
          <input
            ref={fileInput}
            type="file"
            name="upload"
            hidden
            onChange={(e) => {
              const f = e.currentTarget.files?.[0];
              if (f) send(f);
            }}
          />
        </label>
        {dir.loading && <Busy text="加载中" />}
      </div>
      {transfer && <ProgressBar label={transfer.label} done={transfer.done} total={transfer.total} />}
      <ErrorLine error={dir.error || error} />
      <table class="grid" aria-label="文件列表">
        <thead>
          <tr>
            <th>名称</th>
            <th>类型</th>
            <th>大小</th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {entries.map((f) => (
            <tr key={f.path}>
              <td>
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
                <button class="link danger" onClick={() => setRemoving(f)}>
                  删除
                </button>
              </td>
            </tr>
          ))}
          {!dir.loading && !dir.error && entries.length === 0 && (
            <tr>
              <td colSpan={4} class="empty">
                空目录
              </td>
            </tr>
          )}
        </tbody>
      </table>
      {opened && <FileEditor base={base} file={opened} onClose={() => setOpened(null)} onSaved={dir.reload} />}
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

// A failed save keeps the text in the editor.
function FileEditor(props: { base: string; file: MachineFileInfo; onClose: () => void; onSaved: () => void }) {
  const content = useLoad(() => api.get<string>(`${props.base}/read`, { path: props.file.path }), [props.base, props.file.path]);
  const [text, setText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [saved, setSaved] = useState(false);
  const value = text ?? content.data ?? '';
  const save = async () => {
    setBusy(true);
    setError('');
    setSaved(false);
    try {
      await api.post(`${props.base}/write`, { path: props.file.path, content: value });
      setSaved(true);
      props.onSaved();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={`编辑 ${baseName(props.file.path)}`} onClose={props.onClose} wide>
      <ErrorLine error={content.error || error} />
      {content.loading ? (
        <Busy text="读取中" />
      ) : (
        !content.error && (
          <textarea
            class="editor"
            aria-label="文件内容"
            spellcheck={false}
            value={value}
            onInput={(e) => {
              setText(e.currentTarget.value);
              setSaved(false);
            }}
          />
        )
      )}
      <div class="actions">
        {saved && <span class="ok">已保存</span>}
        <button onClick={props.onClose}>关闭</button>
        <button class="primary" disabled={busy || content.loading || !!content.error} onClick={save}>
          {busy ? <Busy text="保存中" /> : '保存'}
        </button>
      </div>
    </Modal>
  );
}
