import { useState } from 'preact/hooks';
import { api, session } from '../api';
import { Busy, ErrorLine, Field, messageOf } from '../ui';

export function Login({ onIn }: { onIn: () => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const r = await api.post<{ token: string; username: string }>('/accounts/login', { username, password });
      session.save(r.token, r.username);
      onIn();
    } catch (err) {
      setError(messageOf(err));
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
        <ErrorLine error={error} />
        <button class="primary" type="submit" disabled={busy}>
          {busy ? <Busy text="登录中" /> : '登录'}
        </button>
      </form>
    </div>
  );
}
