import { autocompletion, closeCompletion } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { MySQL, sql, type SQLNamespace } from '@codemirror/lang-sql';
import { Compartment, EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, placeholder } from '@codemirror/view';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { columnsOf, splitHint } from '../format';
import type { DbSql, Row } from '../model';
import { href } from '../route';
import { Busy, ErrorLine, messageOf, useLoad } from '../ui';

const SQL_TYPE = 1;

function schemaOf(hints: Record<string, string[]>): SQLNamespace {
  const s: Record<string, { label: string; detail?: string; type: string }[]> = {};
  for (const [table, cols] of Object.entries(hints)) s[table] = cols.map((c) => ({ ...splitHint(c), type: 'property' }));
  return s;
}

export function Query({ dbId }: { dbId: number }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const lang = useRef(new Compartment());
  const [rows, setRows] = useState<Row[] | null>(null);
  const [running, setRunning] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [table, setTable] = useState('');
  const tables = useLoad(() => api.get<Row[] | null>(`/dbs/${dbId}/t-metadata`), [dbId]);
  const columns = useLoad(
    () => (table ? api.get<Row[] | null>(`/dbs/${dbId}/c-metadata`, { tableName: table }) : Promise.resolve(null)),
    [dbId, table],
  );

  const text = () => view.current?.state.doc.toString() ?? '';
  const run = async () => {
    if (view.current) closeCompletion(view.current);
    const selectSql = view.current?.state.sliceDoc(view.current.state.selection.main.from, view.current.state.selection.main.to) || text();
    setRunning(true);
    setError('');
    setNote('');
    try {
      const r = await api.get<Row[] | null>(`/dbs/${dbId}/select`, { selectSql });
      setRows(r ?? []);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setRunning(false);
    }
  };
  const runRef = useRef(run);
  runRef.current = run;

  const save = async () => {
    setSaving(true);
    setError('');
    setNote('');
    try {
      await api.post(`/dbs/${dbId}/sql`, { sql: text(), type: SQL_TYPE });
      setNote('已保存');
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setSaving(false);
    }
  };

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        extensions: [
          lineNumbers(),
          history(),
          placeholder('SELECT ...'),
          keymap.of([{ key: 'Mod-Enter', run: () => (runRef.current(), true) }, ...defaultKeymap, ...historyKeymap]),
          lang.current.of(sql({ dialect: MySQL })),
          autocompletion({ icons: false }),
        ],
      }),
    });
    view.current = v;
    let live = true;
    api
      .get<DbSql | null>(`/dbs/${dbId}/sql`)
      .then((s) => {
        if (live && s?.sql && v.state.doc.length === 0) v.dispatch({ changes: { from: 0, insert: s.sql } });
      })
      .catch((e) => live && setError(messageOf(e)));
    api
      .get<Record<string, string[]>>(`/dbs/${dbId}/hint-tables`)
      .then((h) => {
        if (live) v.dispatch({ effects: lang.current.reconfigure(sql({ dialect: MySQL, schema: schemaOf(h ?? {}) })) });
      })
      .catch(() => undefined);
    return () => {
      live = false;
      v.destroy();
    };
  }, [dbId]);

  const cols = rows ? columnsOf(rows) : [];
  return (
    <section class="query">
      <div class="toolbar">
        <a href={href('/dbs')}>← 数据库</a>
        <h2>数据库 #{dbId} 查询</h2>
        <button class="primary" onClick={run} disabled={running}>
          {running ? <Busy text="查询中" /> : '执行 (Ctrl+Enter)'}
        </button>
        <button onClick={save} disabled={saving}>
          {saving ? <Busy text="保存中" /> : '保存 SQL'}
        </button>
        {note && <span class="ok">{note}</span>}
      </div>
      <div class="query-body">
        <aside aria-label="表">
          <h4>表 {tables.loading && <Busy text="" />}</h4>
          <ErrorLine error={tables.error} />
          <ul class="tables">
            {(tables.data ?? []).map((t) => (
              <li key={t.tableName}>
                <button class={t.tableName === table ? 'link active' : 'link'} title={t.tableComment} onClick={() => setTable(t.tableName)}>
                  {t.tableName}
                </button>
              </li>
            ))}
          </ul>
        </aside>
        <div class="query-main">
          <div class="sql-editor" ref={host} aria-label="SQL" />
          <ErrorLine error={error} />
          {rows && (
            <div class="result">
              <div class="muted">{rows.length} 行</div>
              <ResultGrid label="查询结果" cols={cols} rows={rows} />
            </div>
          )}
          {table && (
            <div class="result">
              <h4>
                {table} 的列 {columns.loading && <Busy text="" />}
              </h4>
              <ErrorLine error={columns.error} />
              {columns.data && (
                <ResultGrid
                  label="列信息"
                  cols={ordered(['columnName', 'columnType', 'columnKey', 'columnComment'], columns.data)}
                  rows={columns.data}
                />
              )}
            </div>
          )}
        </div>
      </div>
    </section>
  );
}

// Known columns first, then whatever else the server labelled.
function ordered(first: string[], rows: Row[]): string[] {
  const all = columnsOf(rows);
  return [...first.filter((c) => all.includes(c) || rows.length === 0), ...all.filter((c) => !first.includes(c))];
}

function ResultGrid({ label, cols, rows }: { label: string; cols: string[]; rows: Row[] }) {
  return (
    <div class="scroll">
      <table class="grid" aria-label={label}>
        <thead>
          <tr>
            {cols.map((c) => (
              <th key={c}>{c}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i}>
              {cols.map((c) => (
                <td key={c}>{r[c]}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
