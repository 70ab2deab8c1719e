// Reading SQL text in the editor: where one statement ends, and which tables it names.

export interface Span {
  from: number;
  to: number;
}

// Statements of the text, split at semicolons that are not inside quotes or comments.
export function statements(text: string): Span[] {
  const out: Span[] = [];
  let start = 0;
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text[i];
    if (c === "'" || c === '"' || c === '`') {
      i++;
      while (i < n && text[i] !== c) i += text[i] === '\\' && c !== '`' ? 2 : 1;
      i++;
    } else if ((c === '-' && text.startsWith('-- ', i)) || c === '#') {
      while (i < n && text[i] !== '\n') i++;
    } else if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      i = end < 0 ? n : end + 2;
    } else if (c === ';') {
      out.push({ from: start, to: i });
      start = ++i;
    } else {
      i++;
    }
  }
  out.push({ from: start, to: n });
  return out;
}

// The statement the cursor is in; on a blank stretch after one, that one.
export function statementAt(text: string, pos: number): string {
  const all = statements(text);
  let k = all.findIndex((s) => pos >= s.from && pos <= s.to);
  if (k < 0) k = all.length - 1;
  // Right after a semicolon on its line: the statement that semicolon ends.
  if (k > 0 && /^[ \t]*$/.test(text.slice(all[k].from, pos))) k--;
  while (k > 0 && !text.slice(all[k].from, all[k].to).trim()) k--;
  return text.slice(all[k].from, all[k].to).trim();
}

// What is sent: the text without the semicolons and blanks that close it.
export function runnable(text: string): string {
  return text.replace(/[\s;]+$/, '').trim();
}

// Words after which a name is not an alias.
const CLAUSE = new Set(
  (
    'where on using join inner left right cross natural straight_join outer group order having limit union ' +
    'window for lock into set values select procedure partition use force ignore'
  ).split(' '),
);

const unquote = (s: string) => (s.startsWith('`') ? s.slice(1, -1).replace(/``/g, '`') : s);

// Words and punctuation of the text, with strings and comments left out.
function tokens(text: string): string[] {
  const out: string[] = [];
  const re = /`(?:[^`]|``)*`|'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|--\s.*|#.*|\/\*[\s\S]*?\*\/|[\w$\u0080-\uffff]+|[.,()]/g;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const t = m[0];
    if (t[0] === "'" || t[0] === '"' || t.startsWith('--') || t[0] === '#' || t.startsWith('/*')) {
      out.push("''");
    } else {
      out.push(t);
    }
  }
  return out;
}

export interface TableRef {
  table: string;
  alias: string;
}

// Tables a statement reads or names, with their aliases: FROM a x, b AS y JOIN c ON ...
export function tableRefs(text: string): TableRef[] {
  const t = tokens(text);
  const out: TableRef[] = [];
  const name = (i: number) => /^[`\w$\u0080-\uffff]/.test(t[i] ?? '') && !CLAUSE.has((t[i] ?? '').toLowerCase());
  for (let i = 0; i < t.length; i++) {
    const w = t[i].toLowerCase();
    const opens = w === 'from' || w === 'join' || w === 'update' || w === 'into' || (i === 0 && (w === 'desc' || w === 'describe'));
    if (!opens) continue;
    let j = i + 1;
    for (;;) {
      if (!name(j)) break;
      let table = unquote(t[j++]);
      // schema.table: the table is the last part.
      while (t[j] === '.' && name(j + 1)) {
        table = unquote(t[j + 1]);
        j += 2;
      }
      let alias = '';
      if ((t[j] ?? '').toLowerCase() === 'as') j++;
      if (name(j)) alias = unquote(t[j++]);
      out.push({ table, alias });
      if (w !== 'from' || t[j] !== ',') break;
      j++;
    }
    i = j - 1;
  }
  return out;
}
