// Shared pieces of the screens: error line, progress, dialog, pager.
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { ApiError } from './api';

export function messageOf(e: unknown): string {
  if (e instanceof ApiError || e instanceof Error) return e.message;
  return String(e);
}

export function ErrorLine({ error }: { error: string }) {
  if (!error) return null;
  return (
    <div class="error" role="alert">
      {error}
    </div>
  );
}

export function Busy({ text }: { text: string }) {
  return (
    <span class="busy" role="status">
      <span class="spinner" /> {text}
    </span>
  );
}

export function ProgressBar({ done, total, label }: { done: number; total: number; label: string }) {
  const pct = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  return (
    <div class="progress" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100} aria-label={label}>
      <div class="bar" style={{ width: `${pct}%` }} />
      <span>
        {label} {pct}%
      </span>
    </div>
  );
}

export function Modal(props: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  useEffect(() => {
    const f = (e: KeyboardEvent) => e.key === 'Escape' && props.onClose();
    addEventListener('keydown', f);
    return () => removeEventListener('keydown', f);
  }, [props.onClose]);
  return (
    <div class="overlay">
      <div class={props.wide ? 'modal wide' : 'modal'} role="dialog" aria-label={props.title}>
        <header>
          <h3>{props.title}</h3>
          <button class="plain" aria-label="关闭" onClick={props.onClose}>
            ×
          </button>
        </header>
        {props.children}
      </div>
    </div>
  );
}

// The footer of a dialog's form: close, and submit with its progress text while busy.
export function FormActions(props: { busy: boolean; busyText: string; submit?: string; close?: string; onClose: () => void }) {
  return (
    <div class="actions">
      <button type="button" onClick={props.onClose}>
        {props.close ?? '取消'}
      </button>
      <button class="primary" type="submit" disabled={props.busy}>
        {props.busy ? <Busy text={props.busyText} /> : (props.submit ?? '保存')}
      </button>
    </div>
  );
}

// Asks before a destructive action; the action's own failure is shown in the dialog.
export function Confirm(props: { text: string; onYes: () => Promise<void>; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const yes = async () => {
    setBusy(true);
    setError('');
    try {
      await props.onYes();
      props.onClose();
    } catch (e) {
      setError(messageOf(e));
      setBusy(false);
    }
  };
  return (
    <Modal title="确认" onClose={props.onClose}>
      <p>{props.text}</p>
      <ErrorLine error={error} />
      <div class="actions">
        <button onClick={props.onClose}>取消</button>
        <button class="danger" disabled={busy} onClick={yes}>
          {busy ? <Busy text="删除中" /> : '确定'}
        </button>
      </div>
    </Modal>
  );
}

export function Pager(props: { num: number; size: number; total: number; onPage: (n: number) => void }) {
  const pages = Math.max(1, Math.ceil(props.total / props.size));
  return (
    <div class="pager">
      <button disabled={props.num <= 1} onClick={() => props.onPage(props.num - 1)}>
        上一页
      </button>
      <span>
        第 {props.num} / {pages} 页，共 {props.total} 条
      </span>
      <button disabled={props.num >= pages} onClick={() => props.onPage(props.num + 1)}>
        下一页
      </button>
    </div>
  );
}

// Loads data for a screen; `reload` runs the loader again.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const run = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      setData(await load());
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setLoading(false);
    }
  }, deps);
  useEffect(() => {
    run();
  }, [run]);
  return { data, error, loading, reload: run };
}

export function Field(props: { label: string; children: ComponentChildren; hint?: string }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      {props.children}
      {props.hint && <small>{props.hint}</small>}
    </label>
  );
}
