import { useRef, useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import { SHARED_MACHINE_ID, type MachineScriptVO } from '../model';
import { href } from '../route';
import { Busy, Confirm, ErrorLine, Field, FormActions, Modal, Pager, messageOf, useLoad } from '../ui';
import { BatchRun, LiveRun } from './script_runs';
import { can, useMe } from './me';

const PAGE_SIZE = 10;
const QUOTED_PARAM = '{{sh .name}}';
const PARAM_HINT = '参数写作 {{sh .name}}（作为一个 shell 参数，已加引号）；{{.name}} 原样填入。执行时填写';

interface ScriptForm {
  id: number;
  name: string;
  machineId: number;
  type: number;
  description: string;
  script: string;
}

export function Scripts({ machineId }: { machineId: number }) {
  const [editing, setEditing] = useState<ScriptForm | null>(null);
  const [running, setRunning] = useState<MachineScriptVO | null>(null);
  const [removing, setRemoving] = useState<MachineScriptVO | null>(null);
  const [batching, setBatching] = useState<MachineScriptVO | null>(null);
  const [gen, setGen] = useState(0);
  const blank = (owner: number): ScriptForm => ({ id: 0, name: '', machineId: owner, type: 1, description: '', script: '' });
  const reload = () => setGen(gen + 1);
  const actions = { onEdit: setEditing, onRun: setRunning, onRemove: setRemoving, onBatch: setBatching };
  const me = useMe();
  return (
    <section>
      <div class="toolbar">
        <a href={href('/hosts')}>← 主机</a>
        <h2>主机 #{machineId} 脚本</h2>
        {can(me, 'use') && (
          <button class="primary" onClick={() => setEditing(blank(machineId))}>
            新建脚本
          </button>
        )}
        {can(me, 'admin') && <button onClick={() => setEditing(blank(SHARED_MACHINE_ID))}>新建公共脚本</button>}
        <a href={href(`/hosts/${machineId}/runs`)}>执行记录</a>
      </div>
      <ScriptList title="本机脚本" owner={machineId} gen={gen} {...actions} />
      <ScriptList title="公共脚本" owner={SHARED_MACHINE_ID} gen={gen} {...actions} />
      {editing && (
        <ScriptEditor
          initial={editing}
          routeMachineId={machineId}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            reload();
          }}
        />
      )}
      {running && <LiveRun machineId={machineId} script={running} onClose={() => setRunning(null)} />}
      {batching && <BatchRun machineId={machineId} script={batching} onClose={() => setBatching(null)} />}
      {removing && (
        <Confirm
          text={`删除脚本“${removing.name}”？`}
          onYes={async () => {
            await api.del(`/machines/${machineId}/scripts/${removing.id}`);
            reload();
          }}
          onClose={() => setRemoving(null)}
        />
      )}
    </section>
  );
}

function ScriptList(props: {
  title: string;
  owner: number;
  gen: number;
  onEdit: (f: ScriptForm) => void;
  onRun: (s: MachineScriptVO) => void;
  onRemove: (s: MachineScriptVO) => void;
  onBatch: (s: MachineScriptVO) => void;
}) {
  const me = useMe();
  // The scripts every host shares are kept by admins.
  const keeper = can(me, props.owner === SHARED_MACHINE_ID ? 'admin' : 'use');
  const [page, setPage] = useState(1);
  const list = useLoad(
    () => api.get<PageResult<MachineScriptVO>>(`/machines/${props.owner}/scripts`, { pageNum: page, pageSize: PAGE_SIZE }),
    [props.owner, page, props.gen],
  );
  const rows = list.data?.list ?? [];
  const form = (s: MachineScriptVO): ScriptForm => ({
    id: s.id ?? 0,
    name: s.name ?? '',
    machineId: s.machineId ?? props.owner,
    type: s.type ?? 1,
    description: s.description ?? '',
    script: s.script ?? '',
  });
  return (
    <div class="block">
      <h3>
        {props.title} {list.loading && <Busy text="加载中" />}
      </h3>
      <ErrorLine error={list.error} />
      <table class="grid" aria-label={props.title}>
        <thead>
          <tr>
            <th>ID</th>
            <th>名称</th>
            <th>描述</th>
            <th>脚本</th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((s) => (
            <tr key={s.id ?? 0}>
              <td>{s.id}</td>
              <td>{s.name}</td>
              <td>{s.description}</td>
              <td>
                <code class="clip">{s.script}</code>
              </td>
              <td class="ops">
                {can(me, 'use') && (
                  <button class="link" onClick={() => props.onRun(s)}>
                    执行
                  </button>
                )}
                {can(me, 'use') && (
                  <button class="link" onClick={() => props.onBatch(s)}>
                    批量运行
                  </button>
                )}
                <a class="link" href={href('/script-runs', { scriptId: String(s.id ?? '') })}>
                  记录
                </a>
                {keeper && (
                  <button class="link" onClick={() => props.onEdit(form(s))}>
                    编辑
                  </button>
                )}
                {keeper && (
                  <button class="link danger" onClick={() => props.onRemove(s)}>
                    删除
                  </button>
                )}
              </td>
            </tr>
          ))}
          {!list.loading && rows.length === 0 && (
            <tr>
              <td colSpan={5} class="empty">
                暂无脚本
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <Pager num={page} size={PAGE_SIZE} total={list.data?.total ?? 0} onPage={setPage} />
    </div>
  );
}

function ScriptEditor(props: { initial: ScriptForm; routeMachineId: number; onClose: () => void; onSaved: () => void }) {
  const [f, setF] = useState(props.initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.post(`/machines/${props.routeMachineId}/scripts`, f);
      props.onSaved();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const shared = f.machineId === SHARED_MACHINE_ID;
  const editor = useRef<HTMLTextAreaElement>(null);
  // Puts a quoted parameter at the cursor, its name selected for typing over.
  const insertParam = () => {
    const el = editor.current;
    const at = el ? el.selectionStart : f.script.length;
    const to = el ? el.selectionEnd : f.script.length;
    setF({ ...f, script: f.script.slice(0, at) + QUOTED_PARAM + f.script.slice(to) });
    requestAnimationFrame(() => {
      if (!el) return;
      el.focus();
      const name = at + QUOTED_PARAM.indexOf('name');
      el.setSelectionRange(name, name + 'name'.length);
    });
  };
  return (
    <Modal title={f.id ? `编辑脚本 #${f.id}` : '新建脚本'} onClose={props.onClose} wide>
      <form class="form" onSubmit={save} aria-label="脚本">
        <Field label="名称">
          <input name="name" value={f.name} onInput={(e) => setF({ ...f, name: e.currentTarget.value })} required />
        </Field>
        <Field label="描述">
          <input name="description" value={f.description} onInput={(e) => setF({ ...f, description: e.currentTarget.value })} />
        </Field>
        <label class="check">
          <input
            type="checkbox"
            name="shared"
            checked={shared}
            onChange={(e) => setF({ ...f, machineId: e.currentTarget.checked ? SHARED_MACHINE_ID : props.routeMachineId })}
          />
          公共脚本（所有主机可执行）
        </label>
        <Field label="脚本" hint={PARAM_HINT}>
          <textarea
            ref={editor}
            name="script"
            class="editor small"
            spellcheck={false}
            value={f.script}
            onInput={(e) => setF({ ...f, script: e.currentTarget.value })}
            required
          />
        </Field>
        <div class="toolbar">
          <button type="button" onClick={insertParam}>
            插入参数 {QUOTED_PARAM}
          </button>
        </div>
        <ErrorLine error={error} />
        <FormActions busy={busy} busyText="保存中" onClose={props.onClose} />
      </form>
    </Modal>
  );
}
