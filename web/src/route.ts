// Hash routes, so that the one static file at "/" serves every screen.
import { useEffect, useState } from 'preact/hooks';

export interface Route {
  parts: string[];
  query: URLSearchParams;
}

function current(): Route {
  const h = location.hash.replace(/^#/, '') || '/hosts';
  const [p, q = ''] = h.split('?', 2);
  return { parts: p.split('/').filter(Boolean).map(decodeURIComponent), query: new URLSearchParams(q) };
}

export function useRoute(): Route {
  const [r, setR] = useState(current);
  useEffect(() => {
    const f = () => setR(current());
    addEventListener('hashchange', f);
    return () => removeEventListener('hashchange', f);
  }, []);
  return r;
}

export function go(path: string, query?: Record<string, string>) {
  const q = query ? new URLSearchParams(query).toString() : '';
  location.hash = path + (q ? '?' + q : '');
}

export function href(path: string, query?: Record<string, string>): string {
  const q = query ? new URLSearchParams(query).toString() : '';
  return '#' + path + (q ? '?' + q : '');
}
