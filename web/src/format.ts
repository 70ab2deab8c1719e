// Small pure helpers shared by the screens.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function bytes(n: number): string {
  let v = n;
  let i = 0;
  while (Math.abs(v) >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${UNITS[i]}`;
}

// top reports memory in KiB.
export const kib = (n: number) => bytes(n * 1024);

export function percent(n: number): string {
  return `${Number(n).toFixed(1)} %`;
}

export function dateTime(s: string | null): string {
  if (!s) return '';
  const d = new Date(s);
  if (isNaN(d.getTime())) return s;
  const p = (x: number) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// Names of the parameters a script template uses ({{.name}}, {{sh .name}},
// {{.name | sh}}, {{if .name}}...), in first-use order; comments are skipped.
export function templateParams(script: string): string[] {
  const seen = new Set<string>();
  const action = /\{\{(?!-?\s*\/\*)([\s\S]*?)\}\}/g;
  const field = /(^|[\s|(])\.([A-Za-z0-9_\u0080-\uFFFF]+)/g;
  for (let a = action.exec(script); a; a = action.exec(script)) {
    for (let f = field.exec(a[1]); f; f = field.exec(a[1])) seen.add(f[2]);
  }
  return [...seen];
}

// Columns of result rows: the service sends maps without an order of their own.
export function columnsOf(rows: Record<string, string>[]): string[] {
  const seen = new Set<string>();
  for (const r of rows) for (const k of Object.keys(r)) seen.add(k);
  return [...seen];
}

// "name [comment]" as the hint list writes a column with a comment.
export function splitHint(text: string): { label: string; detail?: string } {
  const i = text.indexOf(' [');
  if (i > 0 && text.endsWith(']')) return { label: text.slice(0, i), detail: text.slice(i + 2, -1) };
  return { label: text };
}

export function parentDir(path: string): string {
  const p = path.replace(/\/+$/, '');
  const i = p.lastIndexOf('/');
  return i <= 0 ? '/' : p.slice(0, i);
}

export function baseName(path: string): string {
  const p = path.replace(/\/+$/, '');
  return p.slice(p.lastIndexOf('/') + 1);
}
