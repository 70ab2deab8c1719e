import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, logout, onLoggedOut, session } from './api';
import { lazy } from './lazy';
import { go, href, useRoute } from './route';
import { Accounts } from './screens/accounts';
import { Dbs } from './screens/dbs';
import { FileBrowser, FileRoots } from './screens/files';
import { Grants } from './screens/grants';
import { HostGroups } from './screens/host_groups';
import { Hosts } from './screens/hosts';
import { Login } from './screens/login';
import { MeContext, type Me } from './screens/me';
import { PasswordScreen } from './screens/password';
import { Recordings } from './screens/recordings';
import { ScriptRunHistory } from './screens/script_runs';
import { Audit } from './screens/audit';
import { Scripts } from './screens/scripts';
import { TotpScreen } from './screens/totp';
import { TopScreen } from './screens/top';
import './style.css';

const TerminalScreen = lazy(() => import('./screens/terminal').then((m) => m.TerminalScreen));
const Query = lazy(() => import('./screens/query').then((m) => m.Query));

function App() {
  const route = useRoute();
  const [authed, setAuthed] = useState(() => session.token() !== '');
  useEffect(() => onLoggedOut(() => setAuthed(false)), []);
  // Another tab of the console logged in or out.
  useEffect(() => {
    const f = () => setAuthed(session.token() !== '');
    addEventListener('storage', f);
    return () => removeEventListener('storage', f);
  }, []);
  const [me, setMe] = useState<Me | null>(null);
  useEffect(() => {
    setMe(null);
    if (authed) api.get<Me>('/accounts/me').then(setMe, () => setMe(null));
  }, [authed]);
  if (!authed) return <Login onIn={() => setAuthed(true)} />;
  const admin = me?.role === 'admin';

  const [a, b, c, d] = route.parts;
  const id = Number(b);
  let screen;
  if (a === 'hosts' && id && c === 'terminal') return <TerminalScreen machineId={id} />;
  if (a === 'hosts' && id && c === 'top') screen = <TopScreen machineId={id} />;
  else if (a === 'hosts' && id && c === 'files' && Number(d))
    screen = <FileBrowser machineId={id} fileId={Number(d)} path={route.query.get('path') ?? ''} />;
  else if (a === 'hosts' && id && c === 'files') screen = <FileRoots machineId={id} />;
  else if (a === 'hosts' && id && c === 'scripts') screen = <Scripts machineId={id} />;
  else if (a === 'hosts' && id && c === 'sessions') screen = <Recordings machineId={id} />;
  else if (a === 'hosts' && id && c === 'runs') screen = <ScriptRunHistory machineId={id} />;
  else if (a === 'script-runs') screen = <ScriptRunHistory scriptId={Number(route.query.get('scriptId')) || undefined} />;
  else if (a === 'recordings') screen = <Recordings />;
  else if (a === 'totp') screen = <TotpScreen />;
  else if (a === 'audit') screen = <Audit />;
  else if (a === 'dbs' && id) screen = <Query dbId={id} />;
  else if (a === 'dbs') screen = <Dbs />;
  else if (a === 'accounts' && id && c === 'grants') screen = <Grants accountId={id} />;
  else if (a === 'accounts') screen = <Accounts />;
  else if (a === 'host-groups') screen = <HostGroups />;
  else if (a === 'password') screen = <PasswordScreen />;
  else screen = <Hosts />;

  return (
    <MeContext.Provider value={me}>
      <div class="shell">
        <nav>
          <strong>运维控制台</strong>
          <a href={href('/hosts')} class={a === 'hosts' ? 'active' : ''}>
            主机
          </a>
          <a href={href('/dbs')} class={a === 'dbs' ? 'active' : ''}>
            数据库
          </a>
          <a href={href('/recordings')} class={a === 'recordings' ? 'active' : ''}>
            会话记录
          </a>
          <a href={href('/script-runs')} class={a === 'script-runs' ? 'active' : ''}>
            执行记录
          </a>
          {admin && (
            <a href={href('/audit')} class={a === 'audit' ? 'active' : ''}>
              审计日志
            </a>
          )}
          {admin && (
            <a href={href('/accounts')} class={a === 'accounts' ? 'active' : ''}>
              账号
            </a>
          )}
          {admin && (
            <a href={href('/host-groups')} class={a === 'host-groups' ? 'active' : ''}>
              主机分组
            </a>
          )}
          <span class="spacer" />
          <a href={href('/totp')} class={a === 'totp' ? 'active' : ''}>
            动态口令
          </a>
          <span class="user">{session.username()}</span>
          <a href={href('/password')} class={a === 'password' ? 'active' : ''}>
            修改密码
          </a>
          <button
            class="plain"
            onClick={() => {
              logout();
              go('/hosts');
            }}
          >
            退出
          </button>
        </nav>
        <main>{screen}</main>
      </div>
    </MeContext.Provider>
  );
}

render(<App />, document.getElementById('app')!);
