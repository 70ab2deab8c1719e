// The result grid: only the rows in view are in the page, so a result of any size
// scrolls as fast as a small one. Columns keep the statement's order.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Cell, QueryColumn } from './model';

const ROW_HEIGHT = 28;
const OVERSCAN = 8;
const MIN_WIDTH = 48;
const SAMPLE_ROWS = 200;
const BINARY_PREVIEW_BYTES = 48;

const NUMERIC = /^(TINYINT|SMALLINT|MEDIUMINT|INT|INTEGER|BIGINT|DECIMAL|NUMERIC|FLOAT|DOUBLE|REAL|YEAR)\b/;

export const isNumeric = (c: QueryColumn) => NUMERIC.test(c.type.toUpperCase());

function hex(base64: string, maxBytes: number): string {
  let bin: string;
  try {
    bin = atob(base64.slice(0, Math.ceil(maxBytes / 3) * 4));
  } catch {
    return base64;
  }
  let out = '0x';
  for (let i = 0; i < bin.length && i < maxBytes; i++) out += bin.charCodeAt(i).toString(16).padStart(2, '0');
  return bin.length > maxBytes || base64.length > Math.ceil(maxBytes / 3) * 4 ? out + '…' : out;
}

// The text of a value as shown (binary columns in hex, shortened) or copied (in full).
export function cellText(col: QueryColumn, v: Cell, full = false): string {
  if (v === null) return 'NULL';
  if (col.binary && typeof v === 'string') return hex(v, full ? Infinity : BINARY_PREVIEW_BYTES);
  return String(v);
}

function compare(a: Cell, b: Cell, numeric: boolean): number {
  if (a === b) return 0;
  // NULL sorts first ascending, as the server orders it.
  if (a === null) return -1;
  if (b === null) return 1;
  if (numeric || (typeof a === 'number' && typeof b === 'number')) {
    const d = Number(a) - Number(b);
    if (d !== 0 && !Number.isNaN(d)) return d;
  }
  const x = String(a);
  const y = String(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

function initialWidths(columns: QueryColumn[], rows: Cell[][]): number[] {
  return columns.map((c, i) => {
    let len = 0;
    // Rows spread over the whole result: later ids and names are often longer.
    const step = Math.max(1, Math.floor(rows.length / SAMPLE_ROWS));
    for (let r = 0; r < rows.length; r += step) len = Math.max(len, cellText(c, rows[r][i]).length);
    if (rows.length) len = Math.max(len, cellText(c, rows[rows.length - 1][i]).length);
    // The header holds the name and, smaller, the type.
    const head = c.name.length * 9 + c.type.length * 7 + 36;
    return Math.min(360, Math.max(72, head, len * 8 + 24));
  });
}

interface Sort {
  col: number;
  desc: boolean;
}

interface Pick {
  row: number;
  col: number;
}

export interface GridApi {
  copyCell(): string | null;
  copyRow(): string | null;
}

export function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(text);
  const t = document.createElement('textarea');
  t.value = text;
  document.body.appendChild(t);
  t.select();
  document.execCommand('copy');
  t.remove();
  return Promise.resolve();
}

export function ResultGrid(props: {
  label: string;
  columns: QueryColumn[];
  rows: Cell[][];
  onPick?: (picked: boolean) => void;
  api?: { current: GridApi | null };
}) {
  const { columns, rows } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const [first, setFirst] = useState(0);
  const [height, setHeight] = useState(400);
  const [widths, setWidths] = useState(() => initialWidths(columns, rows));
  const [sort, setSort] = useState<Sort | null>(null);
  const [pick, setPick] = useState<Pick | null>(null);

  const order = useMemo(() => {
    if (!sort) return null;
    const numeric = isNumeric(columns[sort.col]);
    const idx = Array.from({ length: rows.length }, (_, i) => i);
    idx.sort((a, b) => compare(rows[a][sort.col], rows[b][sort.col], numeric) || a - b);
    if (sort.desc) idx.reverse();
    return idx;
  }, [rows, columns, sort]);
  const rowAt = (k: number) => (order ? order[k] : k);
  const numeric = useMemo(() => columns.map(isNumeric), [columns]);

  useLayoutEffect(() => {
    const el = scroller.current!;
    const measure = () => setHeight(el.clientHeight);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const rowText = (r: number) => columns.map((c, i) => cellText(c, rows[r][i], true)).join('\t');
  if (props.api)
    props.api.current = {
      copyCell: () => (pick ? cellText(columns[pick.col], rows[pick.row][pick.col], true) : null),
      copyRow: () => (pick ? rowText(pick.row) : null),
    };
  useEffect(() => props.onPick?.(pick !== null), [pick !== null]);

  const onScroll = () => {
    const f = Math.floor(scroller.current!.scrollTop / ROW_HEIGHT);
    if (f !== first) setFirst(f);
  };

  const onKey = (e: KeyboardEvent) => {
    if (!pick || !(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 'c') return;
    if (window.getSelection()?.toString()) return;
    e.preventDefault();
    copyText(e.shiftKey ? rowText(pick.row) : cellText(columns[pick.col], rows[pick.row][pick.col], true));
  };

  const resize = (i: number) => (e: PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const handle = e.currentTarget as HTMLElement;
    handle.setPointerCapture(e.pointerId);
    const x0 = e.clientX;
    const w0 = widths[i];
    const move = (m: PointerEvent) => setWidths((ws) => ws.map((w, k) => (k === i ? Math.max(MIN_WIDTH, w0 + m.clientX - x0) : w)));
    const up = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
  };

  const toggleSort = (i: number) =>
    setSort((s) => (!s || s.col !== i ? { col: i, desc: false } : !s.desc ? { col: i, desc: true } : null));

  const total = widths.reduce((a, b) => a + b, 0);
  const start = Math.max(0, first - OVERSCAN);
  const end = Math.min(rows.length, first + Math.ceil(height / ROW_HEIGHT) + OVERSCAN);
  const visible = [];
  for (let k = start; k < end; k++) {
    const r = rowAt(k);
    const row = rows[r];
    visible.push(
      // Keyed by slot, so scrolling rewrites the text of rows already in the page.
      <div key={k % (end - start || 1)} role="row" aria-rowindex={k + 2} class="vrow" style={{ top: `${k * ROW_HEIGHT}px` }}>
        {columns.map((c, i) => {
          const v = row[i];
          const picked = pick !== null && pick.row === r && pick.col === i;
          let cls = 'vcell';
          if (v === null) cls += ' null';
          else if (numeric[i] || typeof v === 'number') cls += ' num';
          if (picked) cls += ' picked';
          return (
            <div key={i} role="gridcell" aria-selected={picked} class={cls} style={{ width: `${widths[i]}px` }} onClick={() => setPick({ row: r, col: i })}>
              {cellText(c, v)}
            </div>
          );
        })}
      </div>,
    );
  }

  return (
    <div
      class="vgrid"
      role="grid"
      aria-label={props.label}
      aria-rowcount={rows.length + 1}
      aria-colcount={columns.length}
      tabIndex={0}
      ref={scroller}
      onScroll={onScroll}
      onKeyDown={onKey}
    >
      <div role="row" aria-rowindex={1} class="vhead" style={{ width: `${total}px` }}>
        {columns.map((c, i) => (
          <div
            key={i}
            role="columnheader"
            class="vcell"
            aria-sort={sort?.col === i ? (sort.desc ? 'descending' : 'ascending') : 'none'}
            title={`${c.name} ${c.type}${c.binary ? ' (十六进制显示)' : ''}，点击排序`}
            style={{ width: `${widths[i]}px` }}
            onClick={() => toggleSort(i)}
          >
            <span class="vname">{c.name}</span>
            <span class="vtype">{c.type}</span>
            {sort?.col === i && <span class="vsort">{sort.desc ? '▼' : '▲'}</span>}
            <span class="vresize" aria-hidden="true" onPointerDown={resize(i)} onClick={(e) => e.stopPropagation()} />
          </div>
        ))}
      </div>
      <div class="vbody" style={{ height: `${rows.length * ROW_HEIGHT}px`, width: `${total}px` }}>
        {visible}
      </div>
      {rows.length === 0 && <div class="vempty">没有行</div>}
    </div>
  );
}
