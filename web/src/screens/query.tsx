import { autocompletion, closeCompletion, type Completion, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { keywordCompletionSource, MySQL, sql } from '@codemirror/lang-sql';
import { defaultHighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, placeholder } from '@codemirror/view';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, dispositionName, download, saveBlob } from '../api';
import { bytes, columnsOf } from '../format';
import { copyText, ResultGrid, type GridApi } from '../grid';
import type { DbSql, QueryResult, Row } from '../model';
import { href } from '../route';
import { runnable, statementAt, tableRefs } from '../sqltext';
import { Busy, ErrorLine, messageOf, useLoad } from '../ui';

const SQL_TYPE = 1;
const HISTORY_SIZE = 50;
const ROW_LIMITS = [100, 1000, 10_000, 100_000];
const DEFAULT_ROWS = 1000;

// Statements run against one database, newest first, kept in this browser only.
function historyKey(dbId: number) {
  return `devops.sql-history.${dbId}`;
}

function loadHistory(dbId: number): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(historyKey(dbId)) ?? '[]');
    return Array.isArray(v) ? v.filter((s) => typeof s === 'string') : [];
  } catch {
    return [];
  }
}

function remember(dbId: number, text: string): string[] {
  const list = [text, ...loadHistory(dbId).filter((s) => s !== text)].slice(0, HISTORY_SIZE);
  try {
    localStorage.setItem(historyKey(dbId), JSON.stringify(list));
  } catch {
    // storage full or disabled: the history just is not kept
  }
  return list;
}

function newQueryId(): string {
  return crypto.randomUUID?.() ?? Math.random().toString(36).slice(2) + Date.now().toString(36);
}

interface Running {
  id: string;
  started: number;
}

interface Shown extends QueryResult {
  sql: string;
}

// Names first: tables of the database, and the columns of the tables the statement
// names (read once per table); keywords come after them.
function completions(dbId: number, tables: () => string[]) {
  const columns = new Map<string, Promise<Completion[]>>();
  const columnsOfTable = (table: string) => {
    let p = columns.get(table);
    if (!p) {
      p = api
        .get<Row[] | null>(`/dbs/${dbId}/c-metadata`, { tableName: table })
        .then((rows) =>
          (rows ?? []).map((r) => ({ label: r.columnName, detail: r.columnType, info: r.columnComment || undefined, type: 'property', boost: 20 })),
        )
        .catch(() => {
          columns.delete(table);
          return [];
        });
      columns.set(table, p);
    }
    return p;
  };
  const known = (name: string) => tables().find((t) => t.toLowerCase() === name.toLowerCase());

  const names = async (ctx: CompletionContext): Promise<CompletionResult | null> => {
    const word = ctx.matchBefore(/[\w$\u0080-\uffff]*/);
    if (!word) return null;
    const qualifier = /([\w$\u0080-\uffff]+)\.$/.exec(ctx.state.sliceDoc(Math.max(0, word.from - 65), word.from));
    if (!qualifier && word.from === word.to && !ctx.explicit) return null;
    const doc = ctx.state.doc.toString();
    const refs = tableRefs(statementAt(doc, ctx.pos));
    let options: Completion[];
    if (qualifier) {
      const q = qualifier[1].toLowerCase();
      const ref = refs.find((r) => r.alias.toLowerCase() === q) ?? refs.find((r) => r.table.toLowerCase() === q);
      const table = known(ref?.table ?? q);
      if (!table) return null;
      options = await columnsOfTable(table);
    } else {
      const named = [...new Set(refs.map((r) => known(r.table)).filter((t): t is string => !!t))];
      const cols = (await Promise.all(named.map(columnsOfTable))).flat();
      options = [...tables().map((t) => ({ label: t, type: 'type', boost: 30 })), ...cols];
    }
    return { from: word.from, options, validFor: /^[\w$\u0080-\uffff]*$/ };
  };
  const keywords = keywordCompletionSource(MySQL, true, (label, type) => ({ label, type, boost: -50 }));
  return [names, keywords];
}

export function Query({ dbId }: { dbId: number }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const grid = useRef<GridApi | null>(null);
  const [result, setResult] = useState<Shown | null>(null);
  const [running, setRunning] = useState<Running | null>(null);
  const [now, setNow] = useState(0);
  const [maxRows, setMaxRows] = useState(DEFAULT_ROWS);
  const [saving, setSaving] = useState(false);
  const [exporting, setExporting] = useState<number | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [picked, setPicked] = useState(false);
  const [table, setTable] = useState('');
  const [past, setPast] = useState(() => loadHistory(dbId));
  const current = useRef('');
  const tables = useLoad(() => api.get<Row[] | null>(`/dbs/${dbId}/t-metadata`), [dbId]);
  const tableNames = useRef<string[]>([]);
  tableNames.current = (tables.data ?? []).map((t) => t.tableName).filter(Boolean);
  const columns = useLoad(
    () => (table ? api.get<Row[] | null>(`/dbs/${dbId}/c-metadata`, { tableName: table }) : Promise.resolve(null)),
    [dbId, table],
  );

  const text = () => view.current?.state.doc.toString() ?? '';

  // The selection when there is one, else the statement under the cursor.
  const chosen = () => {
    const v = view.current;
    if (!v) return '';
    const { from, to, head } = v.state.selection.main;
    return runnable(from < to ? v.state.sliceDoc(from, to) : statementAt(v.state.doc.toString(), head));
  };

  const run = async () => {
    if (current.current) return;
    if (view.current) closeCompletion(view.current);
    const statement = chosen();
    setError('');
    setNote('');
    setResult(null);
    setPicked(false);
    if (!statement) {
      setError('请输入要执行的 SQL');
      return;
    }
    setPast(remember(dbId, statement));
    const id = newQueryId();
    current.current = id;
    setRunning({ id, started: performance.now() });
    try {
      const r = await api.post<QueryResult>(`/dbs/${dbId}/query`, { sql: statement, maxRows, queryId: id });
      if (current.current === id) setResult({ ...r, sql: statement });
    } catch (e) {
      if (current.current === id) setError(messageOf(e));
    } finally {
      if (current.current === id) {
        current.current = '';
        setRunning(null);
      }
    }
  };
  const runRef = useRef(run);
  runRef.current = run;

  const cancel = async () => {
    const id = current.current;
    if (!id) return;
    try {
      await api.post(`/dbs/${dbId}/query/${encodeURIComponent(id)}/cancel`, {});
    } catch (e) {
      // The query may have ended meanwhile; its own answer says how.
      if (current.current === id) setNote(`取消失败: ${messageOf(e)}`);
    }
  };

  const exportAll = async () => {
    if (!result) return;
    setExporting(0);
    setError('');
    let name = `db-${dbId}.csv`;
    try {
      const blob = await download(
        `/dbs/${dbId}/export`,
        { sql: result.sql, format: 'csv' },
        (done) => setExporting(done),
        (h) => (name = dispositionName(h.get('Content-Disposition'), name)),
      );
      saveBlob(blob, name);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setExporting(null);
    }
  };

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

  const copy = async (what: 'cell' | 'row') => {
    const t = what === 'cell' ? grid.current?.copyCell() : grid.current?.copyRow();
    if (t == null) return;
    try {
      await copyText(t);
      setNote(what === 'cell' ? '已复制单元格' : '已复制行');
    } catch (e) {
      setError(`复制失败: ${messageOf(e)}`);
    }
  };

  const pickPast = (s: string) => {
    const v = view.current;
    if (!v || !s) return;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: s }, selection: { anchor: s.length } });
    v.focus();
  };

  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setNow(performance.now()), 100);
    return () => clearInterval(t);
  }, [running]);

  useEffect(() => {
    setPast(loadHistory(dbId));
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        extensions: [
          lineNumbers(),
          history(),
          placeholder('SELECT ...'),
          keymap.of([{ key: 'Mod-Enter', run: () => (runRef.current(), true) }, ...defaultKeymap, ...historyKeymap]),
          sql({ dialect: MySQL, upperCaseKeywords: true }),
          syntaxHighlighting(defaultHighlightStyle),
          autocompletion({ icons: false, override: completions(dbId, () => tableNames.current) }),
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
    return () => {
      live = false;
      current.current = '';
      v.destroy();
    };
  }, [dbId]);

  return (
    <section class="query">
      <div class="toolbar">
        <a href={href('/dbs')}>← 数据库</a>
        <h2>数据库 #{dbId} 查询</h2>
        <button class="primary" onClick={run} disabled={running !== null}>
          {running ? <Busy text="查询中" /> : '执行 (Ctrl+Enter)'}
        </button>
        {running && (
          <>
            <button class="danger" onClick={cancel}>
              取消查询
            </button>
            <span class="muted" role="timer">
              已运行 {(Math.max(0, now - running.started) / 1000).toFixed(1)} s
            </span>
          </>
        )}
        <label class="inline">
          最多
          <select aria-label="最多行数" value={maxRows} onChange={(e) => setMaxRows(Number(e.currentTarget.value))}>
            {ROW_LIMITS.map((n) => (
              <option key={n} value={n}>
                {n.toLocaleString('en-US')}
              </option>
            ))}
          </select>
          行
        </label>
        <select aria-label="历史" value="" onChange={(e) => pickPast(e.currentTarget.value)}>
          <option value="">历史 ({past.length})</option>
          {past.map((s, i) => (
            <option key={i} value={s}>
              {s.length > 80 ? s.slice(0, 80) + '…' : s}
            </option>
          ))}
        </select>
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
          {result && (
            <div class="result">
              <div class="result-bar">
                <span role="status" aria-label="结果">
                  {result.rows.length.toLocaleString('en-US')} 行 · 耗时 {result.elapsedMs} ms
                </span>
                {result.truncated && <span class="warn">结果已截断：只读取了前 {result.rows.length.toLocaleString('en-US')} 行</span>}
                <button onClick={exportAll} disabled={exporting !== null}>
                  {exporting !== null ? <Busy text={`导出中 ${bytes(exporting)}`} /> : '导出全部 (CSV)'}
                </button>
                <button onClick={() => copy('cell')} disabled={!picked}>
                  复制单元格
                </button>
                <button onClick={() => copy('row')} disabled={!picked}>
                  复制行
                </button>
              </div>
              <ResultGrid key={result.queryId} label="查询结果" columns={result.columns} rows={result.rows} onPick={setPicked} api={grid} />
            </div>
          )}
          {table && (
            <div class="result">
              <h4>
                {table} 的列 {columns.loading && <Busy text="" />}
              </h4>
              <ErrorLine error={columns.error} />
              {columns.data && (
                <RowTable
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

function RowTable({ label, cols, rows }: { label: string; cols: string[]; rows: Row[] }) {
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
