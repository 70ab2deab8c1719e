// The second factor of one's own account: enrolment with a QR code, and removal.
import QRCode from 'qrcode';
import { useEffect, useState } from 'preact/hooks';
import { api, session } from '../api';
import { Busy, ErrorLine, Field, messageOf, useLoad } from '../ui';

export interface TotpStatus {
  enabled: boolean;
  pending: boolean;
  required: boolean;
}

const STATUS_PATH = '/accounts/totp';

export function loadTotpStatus(): Promise<TotpStatus> {
  return api.get<TotpStatus>(STATUS_PATH);
}

function CodeForm(props: { submit: string; busyText: string; onCode: (code: string) => Promise<void> }) {
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const send = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await props.onCode(code.trim());
      setCode('');
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="totp-code" onSubmit={send} aria-label={props.submit}>
      <Field label="动态口令" hint="验证器应用中显示的 6 位数字">
        <input name="code" inputMode="numeric" autoComplete="one-time-code" maxLength={6} value={code} onInput={(e) => setCode(e.currentTarget.value)} />
      </Field>
      <ErrorLine error={error} />
      <button class="primary" type="submit" disabled={busy}>
        {busy ? <Busy text={props.busyText} /> : props.submit}
      </button>
    </form>
  );
}

function Enrolment({ onDone }: { onDone: () => void }) {
  const [uri, setUri] = useState('');
  const [qr, setQr] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!uri) return;
    QRCode.toDataURL(uri, { margin: 1, width: 220 })
      .then(setQr)
      .catch((e: unknown) => setError(messageOf(e)));
  }, [uri]);
  const begin = async () => {
    setBusy(true);
    setError('');
    try {
      setUri((await api.post<{ uri: string }>('/accounts/totp/begin', {})).uri);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const confirm = async (code: string) => {
    const r = await api.post<{ token: string; username: string }>('/accounts/totp/confirm', { code });
    // The new token is a full one, also when the old could only enrol.
    session.save(r.token, r.username);
    onDone();
  };
  return (
    <div class="totp-enrol">
      <p>用验证器应用（如 Google Authenticator、Microsoft Authenticator）扫描二维码，然后输入显示的动态口令完成绑定。</p>
      <button class="primary" onClick={begin} disabled={busy}>
        {busy ? <Busy text="生成中" /> : uri ? '重新生成密钥' : '生成密钥'}
      </button>
      <ErrorLine error={error} />
      {uri && (
        <>
          {qr && <img class="totp-qr" src={qr} alt="动态口令二维码" width={220} height={220} />}
          <details>
            <summary>无法扫描？手动输入</summary>
            <code class="totp-uri" data-uri={uri}>
              {new URL(uri.replace('otpauth://', 'http://')).searchParams.get('secret')}
            </code>
          </details>
          <CodeForm submit="启用" busyText="启用中" onCode={confirm} />
        </>
      )}
    </div>
  );
}

export function TotpScreen({ onEnabled }: { onEnabled?: () => void }) {
  const status = useLoad(loadTotpStatus, []);
  const [done, setDone] = useState('');
  const s = status.data;
  const remove = async (code: string) => {
    await api.del<null>('/accounts/totp', undefined, { code });
    setDone('已移除动态口令');
    status.reload();
  };
  return (
    <section class="totp">
      <div class="toolbar">
        <h2>动态口令</h2>
      </div>
      <ErrorLine error={status.error} />
      {done && <p role="status">{done}</p>}
      {s && s.required && !s.enabled && <p class="notice">系统要求启用动态口令：完成绑定后才能使用控制台。</p>}
      {s && !s.enabled && (
        <Enrolment
          onDone={() => {
            setDone('已启用动态口令');
            status.reload();
            onEnabled?.();
          }}
        />
      )}
      {s && s.enabled && (
        <div>
          <p>已启用动态口令：登录时需要输入验证器应用中的动态口令。</p>
          {!s.required && <CodeForm submit="移除动态口令" busyText="移除中" onCode={remove} />}
        </div>
      )}
    </section>
  );
}
