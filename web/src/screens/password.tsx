import { useState } from 'preact/hooks';
import { api } from '../api';
import { Busy, ErrorLine, Field, messageOf } from '../ui';

// The signed-in account's own password.
export function PasswordScreen() {
  const [old, setOld] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState(false);
  const save = async (e: Event) => {
    e.preventDefault();
    setError('');
    setDone(false);
    if (next !== again) {
      setError('两次输入的新密码不一致');
      return;
    }
    setBusy(true);
    try {
      await api.post('/accounts/password', { old, new: next });
      setOld('');
      setNext('');
      setAgain('');
      setDone(true);
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section>
      <div class="toolbar">
        <h2>修改密码</h2>
      </div>
      <form onSubmit={save} class="form narrow" aria-label="修改密码">
        <Field label="原密码">
          <input name="old" type="password" autoComplete="current-password" value={old} onInput={(e) => setOld(e.currentTarget.value)} required />
        </Field>
        <Field label="新密码" hint="至少 10 个字符">
          <input name="new" type="password" autoComplete="new-password" value={next} onInput={(e) => setNext(e.currentTarget.value)} required />
        </Field>
        <Field label="再次输入新密码">
          <input name="again" type="password" autoComplete="new-password" value={again} onInput={(e) => setAgain(e.currentTarget.value)} required />
        </Field>
        <ErrorLine error={error} />
        {done && <p role="status">密码已修改</p>}
        <div class="actions">
          <button class="primary" type="submit" disabled={busy}>
            {busy ? <Busy text="保存中" /> : '保存'}
          </button>
        </div>
      </form>
    </section>
  );
}
