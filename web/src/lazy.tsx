// Loads a heavy screen (terminal, SQL editor) only when it is opened.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Busy, ErrorLine, messageOf } from './ui';

export function lazy<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let cached: ComponentType<P> | null = null;
  return (props: P) => {
    const [C, setC] = useState<ComponentType<P> | null>(() => cached);
    const [error, setError] = useState('');
    useEffect(() => {
      if (C) return;
      load()
        .then((c) => {
          cached = c;
          setC(() => c);
        })
        .catch((e) => setError(messageOf(e)));
    }, []);
    if (error) return <ErrorLine error={error} />;
    return C ? <C {...props} /> : <Busy text="加载中" />;
  };
}
