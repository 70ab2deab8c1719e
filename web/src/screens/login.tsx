import { useState } from 'preact/hooks';
import { ApiError, api, session } from '../api';
import { go } from '../route';
import { Busy, ErrorLine, Field, messageOf } from '../ui';
import { loadTotpStatus } from './totp';

// The service's answer when the account has a second factor and no code was sent.
const TOTP_NEEDED = '需要动态口令';

export function Login({ onIn }: { onIn: () => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [totpCode, setTotpCode] = useState('');
  const [askCode, setAskCode] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const body = askCode ? { username, password, totpCode: totpCode.trim() } : { username, password };
      const r = await api.post<{ token: string; username: string }>('/accounts/login', body);
      session.save(r.token, r.username);
      // Where a second factor is required, a new account enrols before anything else.
      const status = await loadTotpStatus().catch(() => null);
      if (status && status.required && !status.enabled) go('/totp');
      onIn();
    } catch (err) {
      if (err instanceof ApiError && err.message === TOTP_NEEDED && !askCode) {
        setAskCode(true);
      } else {
        setError(messageOf(err));
      }
      if (askCode) setTotpCode('');
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="login">
      <form onSubmit={submit} aria-label="登录">
        <h1>运维控制台</h1>
        <Field label="用户名">
          <input name="username" autoComplete="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </Field>
        <Field label="密码">
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </Field>
        {askCode && (
          <Field label="动态口令" hint="验证器应用中显示的 6 位数字">
            <input
              name="totpCode"
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              autoFocus
              value={totpCode}
              onInput={(e) => setTotpCode(e.currentTarget.value)}
            />
          </Field>
        )}
        <ErrorLine error={error} />
        <button class="primary" type="submit" disabled={busy}>
          {busy ? <Busy text="登录中" /> : '登录'}
        </button>
      </form>
    </div>
  );
}
