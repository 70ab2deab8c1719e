// Talks to the service: the envelope {code, msg, data}, the token, and the rule
// that an expired or missing token (code 501) sends the operator back to login.

const TOKEN_KEY = 'devops.token';
const USER_KEY = 'devops.username';

export interface PageResult<T> {
  total: number;
  list: T[] | null;
}

export class ApiError extends Error {
  constructor(
    message: string,
    readonly code: number,
  ) {
    super(message);
  }
}

// The expiry (seconds since the epoch) a JWT carries in its payload; null when unreadable.
function expiryOf(token: string): number | null {
  try {
    const part = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    const exp: unknown = JSON.parse(atob(part)).exp;
    return typeof exp === 'number' ? exp : null;
  } catch {
    return null;
  }
}

// Kept in localStorage so that every tab of the console shares one login. A token past
// its expiry is dropped on reading; one without a readable expiry is left to the service.
export const session = {
  token(): string {
    const t = localStorage.getItem(TOKEN_KEY) ?? '';
    const exp = t ? expiryOf(t) : null;
    if (exp !== null && Date.now() / 1000 >= exp + 1) {
      session.clear();
      return '';
    }
    return t;
  },
  username: (): string => localStorage.getItem(USER_KEY) ?? '',
  // The name first: other tabs react to the token and read the name then.
  save(token: string, username: string) {
    localStorage.setItem(USER_KEY, username);
    localStorage.setItem(TOKEN_KEY, token);
  },
  clear() {
    localStorage.removeItem(TOKEN_KEY);
    localStorage.removeItem(USER_KEY);
  },
};

type Listener = () => void;
const logoutListeners = new Set<Listener>();
export function onLoggedOut(f: Listener): () => void {
  logoutListeners.add(f);
  return () => logoutListeners.delete(f);
}
export function logout() {
  session.clear();
  logoutListeners.forEach((f) => f());
}

interface Envelope {
  code: number;
  msg: string;
  data: unknown;
}

function isEnvelope(v: unknown): v is Envelope {
  return typeof v === 'object' && v !== null && 'code' in v && 'msg' in v;
}

// Turns an answer body into data or a thrown ApiError carrying the service's own words.
export function unwrap<T>(status: number, text: string): T {
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    throw new ApiError(text.trim() || `HTTP ${status}`, status);
  }
  if (!isEnvelope(body)) throw new ApiError(`HTTP ${status}`, status);
  if (body.code === 501) {
    logout();
    throw new ApiError(body.msg, 501);
  }
  if (body.code !== 200) throw new ApiError(body.msg, body.code);
  return body.data as T;
}

function headers(extra?: Record<string, string>): Record<string, string> {
  const h: Record<string, string> = { ...extra };
  const t = session.token();
  if (t) h['Authorization'] = t;
  return h;
}

export type Query = Record<string, string | number | undefined>;

export function url(path: string, query?: Query): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query ?? {})) if (v !== undefined) q.append(k, String(v));
  const s = q.toString();
  return '/api' + path + (s ? '?' + s : '');
}

async function request<T>(method: string, path: string, query?: Query, body?: unknown): Promise<T> {
  let res: Response;
  try {
    res = await fetch(url(path, query), {
      method,
      headers: headers(body === undefined ? undefined : { 'Content-Type': 'application/json' }),
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new ApiError(`无法连接服务: ${(e as Error).message}`, 0);
  }
  return unwrap<T>(res.status, await res.text());
}

export const api = {
  get: <T>(path: string, query?: Query) => request<T>('GET', path, query),
  post: <T>(path: string, body: unknown) => request<T>('POST', path, undefined, body),
  del: <T>(path: string, query?: Query, body?: unknown) => request<T>('DELETE', path, query, body),
};

export type Progress = (done: number, total: number) => void;

// Uploads one file as the multipart form the service reads (field path, part file).
export function upload(path: string, fields: Record<string, string>, file: File, onProgress: Progress): Promise<void> {
  return new Promise((resolve, reject) => {
    const form = new FormData();
    for (const [k, v] of Object.entries(fields)) form.append(k, v);
    form.append('file', file, file.name);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', url(path));
    const t = session.token();
    if (t) xhr.setRequestHeader('Authorization', t);
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      try {
        unwrap<unknown>(xhr.status, xhr.responseText);
        resolve();
      } catch (e) {
        reject(e);
      }
    };
    xhr.onerror = () => reject(new ApiError('上传中断', 0));
    xhr.send(form);
  });
}

// Fetches a download; an envelope instead of bytes is the service refusing it.
export async function download(path: string, query: Query, onProgress: Progress, onHeaders?: (h: Headers) => void): Promise<Blob> {
  let res: Response;
  try {
    res = await fetch(url(path, query), { headers: headers() });
  } catch (e) {
    throw new ApiError(`无法连接服务: ${(e as Error).message}`, 0);
  }
  const type = res.headers.get('Content-Type') ?? '';
  if (!res.ok || type.startsWith('application/json')) {
    unwrap<unknown>(res.status, await res.text());
    throw new ApiError('下载失败', res.status);
  }
  onHeaders?.(res.headers);
  const total = Number(res.headers.get('Content-Length') ?? 0);
  if (!res.body) return res.blob();
  const reader = res.body.getReader();
  const parts: BlobPart[] = [];
  let done = 0;
  for (;;) {
    const r = await reader.read();
    if (r.done) break;
    parts.push(r.value as BlobPart);
    done += r.value.byteLength;
    onProgress(done, total);
  }
  return new Blob(parts);
}

// The file name a Content-Disposition header offers, or the fallback.
export function dispositionName(header: string | null, fallback: string): string {
  const star = /filename\*=UTF-8''([^;]+)/i.exec(header ?? '');
  if (star) {
    try {
      return decodeURIComponent(star[1].trim());
    } catch {
      // a malformed escape: fall through to the plain form
    }
  }
  const plain = /filename="((?:[^"\\]|\\.)*)"|filename=([^;]+)/i.exec(header ?? '');
  if (plain) return (plain[1] ?? plain[2]).replace(/\\(.)/g, '$1').trim() || fallback;
  return fallback;
}

export function saveBlob(blob: Blob, name: string) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
}

export function terminalUrl(machineId: number, cols: number, rows: number): string {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${proto}//${location.host}${url(`/machines/${machineId}/terminal`, { token: session.token(), cols, rows })}`;
}
