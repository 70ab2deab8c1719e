// Everything the browser tests stand on: the test environment (MariaDB and sshd of
// tests/env), the service binary serving the built console, an account, and Chromium.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ARTIFACTS = path.join(REPO, 'tests', 'ui', 'artifacts');
const DIST = path.join(REPO, 'web', 'dist');
const START_WAIT_MS = 20_000;

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  return '';
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitPort(port, alive, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (!alive()) return false;
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1');
      c.once('connect', () => (c.destroy(), resolve(true)));
      c.once('error', () => resolve(false));
    });
    if (ok) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// The environment's JSON: DEVOPS_TEST_ENV when given, else one started for this run.
export function openEnv() {
  const given = process.env.DEVOPS_TEST_ENV;
  if (given) return { env: JSON.parse(fs.readFileSync(given, 'utf8')), close() {} };
  const holder = fs.mkdtempSync(path.join(os.tmpdir(), 'devops-ui-env-'));
  const file = path.join(holder, 'env.json');
  execFileSync(path.join(REPO, 'tests', 'env', 'up'), [file], { stdio: ['ignore', 'ignore', 'inherit'] });
  return {
    env: JSON.parse(fs.readFileSync(file, 'utf8')),
    close() {
      spawnSync(path.join(REPO, 'tests', 'env', 'down'), [file], { stdio: 'inherit' });
      fs.rmSync(holder, { recursive: true, force: true });
    },
  };
}

// Runs SQL on the test database as the test user; the rows printed, tab-separated.
export function sql(env, statements) {
  return execFileSync(
    'mariadb',
    ['--protocol=tcp', '-N', '-B', '-h', env.mysql_host, '-P', String(env.mysql_port), '-u', env.mysql_user, env.mysql_db],
    { input: statements, env: { ...process.env, MYSQL_PWD: env.mysql_password }, encoding: 'utf8', stdio: ['pipe', 'pipe', 'inherit'] },
  );
}

function binary(variable, name) {
  const p = process.env[variable] || path.join(REPO, 'build', name);
  if (!fs.existsSync(p)) throw new Error(`${p} not found (build with scripts/setup, or set ${variable})`);
  return p;
}

// The service with the console mapped the way scripts/run maps it.
// `server` adds settings to the server section (e.g. { 'require-totp': true }).
export async function startService(env, server = {}) {
  if (!fs.existsSync(path.join(DIST, 'index.html'))) throw new Error('web/dist is missing: run npm ci && npm run build in web/');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devops-ui-svc-'));
  const port = await freePort();
  const config = {
    app: { name: 'devops', version: 'ui-test' },
    server: {
      port,
      model: 'release',
      cors: false,
      'jwt-key': randomBytes(24).toString('hex'),
      static: [{ 'relative-path': '/assets', root: path.join(DIST, 'assets') }],
      'static-file': [{ 'relative-path': '/', filepath: path.join(DIST, 'index.html') }],
      ...server,
    },
    mysql: {
      host: `${env.mysql_host}:${env.mysql_port}`,
      'db-name': env.mysql_db,
      username: env.mysql_user,
      password: env.mysql_password,
      config: 'charset=utf8mb4&parseTime=True&loc=Local',
      'max-idle-conns': 10,
      'max-open-conns': 100,
    },
  };
  const configPath = path.join(dir, 'config.yml');
  // JSON is YAML too, and needs no quoting rules of its own.
  fs.writeFileSync(configPath, JSON.stringify(config, null, 2));
  const log = fs.openSync(path.join(dir, 'service.log'), 'a');
  const logText = () => fs.readFileSync(path.join(dir, 'service.log'), 'utf8');
  let proc, exited, exitCode;
  // The same binary, configuration, data directory and port each time.
  const spawnService = async () => {
    proc = spawn(binary('DEVOPS_BIN', 'devops'), ['-e', configPath], { cwd: dir, stdio: ['ignore', log, log] });
    exited = false;
    proc.on('exit', (code) => ((exited = true), (exitCode = code)));
    const ready = await waitPort(port, () => !exited, START_WAIT_MS);
    if (!ready) {
      proc.kill('SIGTERM');
      throw new Error(`service did not listen on ${port}:\n${logText()}`);
    }
  };
  const end = async (signal = 'SIGTERM') => {
    if (!exited) {
      proc.kill(signal);
      await new Promise((r) => (exited ? r() : proc.once('exit', r)));
    }
    return exitCode;
  };
  await spawnService();
  return {
    url: `http://127.0.0.1:${port}`,
    configPath,
    log: logText,
    // Stops the process with the signal (SIGTERM), keeping its files; its exit status.
    halt: end,
    // Starts it again after halt.
    resume: spawnService,
    async stop() {
      await end('SIGTERM');
      fs.closeSync(log);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function addAccount(service, username, password) {
  execFileSync(binary('DEVOPS_ADMIN_BIN', 'devops-admin'), ['-e', service.configPath, 'account', 'add', username], {
    input: password + '\n',
    stdio: ['pipe', 'ignore', 'inherit'],
  });
}

export async function launchBrowser(executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    // Playwright adds --no-sandbox unless the sandbox is asked for; root cannot have it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Whether the service has a route there yet: unknown paths answer 404.
export async function routeAnswers(service, method, apiPath) {
  const r = await fetch(service.url + '/api' + apiPath, { method });
  return r.status !== 404;
}

export async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

// The tables the role suites empty.
export const ROLE_TABLES = ['t_account', 't_machine', 't_machine_file', 't_machine_script', 't_db', 't_db_sql', 't_host_group', 't_host_group_member', 't_grant'];

// Empties the tables of the test database.
export function truncate(env, tables) {
  sql(env, tables.map((t) => `TRUNCATE TABLE \`${t}\`;`).join('\n'));
}

// What a browser suite stands on: the environment with `tables` emptied, `seed(env)` run
// on them, the service (with `server` settings), `account` ({ user, password }) added
// through the admin tool, and Chromium. close() ends them in turn, emptying `tables`
// again first when `emptyAfter` is set.
export async function openSuite(chromiumPath, { tables, seed, server = {}, account, emptyAfter = false }) {
  const suite = { envHandle: openEnv() };
  suite.env = suite.envHandle.env;
  suite.close = async () => {
    await suite.browser?.close();
    await suite.service?.stop();
    if (emptyAfter) truncate(suite.env, tables);
    suite.envHandle.close();
  };
  try {
    truncate(suite.env, tables);
    if (seed) await seed(suite.env);
    suite.service = await startService(suite.env, server);
    if (account) addAccount(suite.service, account.user, account.password);
    suite.browser = await launchBrowser(chromiumPath);
  } catch (e) {
    await suite.close();
    throw e;
  }
  return suite;
}

// A fresh browser context's page at the usual size; `options` adds to the context's.
export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  return page;
}

// Logs the page in through the console's login form; returns once the menu shows.
export async function logIn(page, service, user, password) {
  await page.goto(service.url + '/');
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  await page.locator('nav').waitFor();
  return page;
}

// The token a login through the API gives.
export async function apiToken(service, user, password) {
  const r = await fetch(service.url + '/api/accounts/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: user, password }),
  });
  return (await r.json()).data.token;
}

// Saves a host named `name` on the environment's sshd through the API.
export async function saveHost(service, env, token, name) {
  const body = { name, ip: env.ssh_host, port: env.ssh_port, username: env.ssh_user, password: env.ssh_password };
  const saved = await fetch(service.url + '/api/machines', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: token },
    body: JSON.stringify(body),
  }).then((r) => r.json());
  assert.equal(saved.code, 200, saved.msg);
}

// The same; the id of the first host listed afterwards.
export async function addHostByApi(service, env, token, name) {
  await saveHost(service, env, token, name);
  const list = await fetch(service.url + '/api/machines', { headers: { Authorization: token } }).then((r) => r.json());
  return list.data.list[0].id;
}

// Accounts of the given roles (passwords as typed: the service still accepts rows written
// by hand) and hosts on the environment's sshd; the ids of both by name.
export function seedAccountsAndHosts(env, password, accounts, hosts) {
  const esc = (s) => String(s).replace(/'/g, "''");
  const lines = [];
  for (const [name, role] of accounts)
    lines.push(`INSERT INTO t_account (username, password, role) VALUES ('${name}', '${password}', '${role}');`);
  for (const name of hosts)
    lines.push(
      `INSERT INTO t_machine (name, ip, username, password, port) VALUES ('${name}', '${esc(env.ssh_host)}', '${esc(env.ssh_user)}', '${esc(env.ssh_password)}', ${Number(env.ssh_port)});`,
    );
  sql(env, lines.join('\n'));
  const ids = {};
  for (const row of sql(env, 'SELECT id, username FROM t_account; SELECT id, name FROM t_machine;').trim().split('\n')) {
    const [id, name] = row.split('\t');
    ids[name] = Number(id);
  }
  return ids;
}

// openSuite for a suite of roles: the role tables emptied, the accounts ([name, role]) and
// hosts of seedAccountsAndHosts written, then the SQL lines `more(ids)` gives; the ids by
// name in suite.ids.
export async function openRoleSuite(chromiumPath, password, { accounts, hosts, more = () => [] }) {
  let ids = {};
  const suite = await openSuite(chromiumPath, {
    tables: ROLE_TABLES,
    seed(env) {
      ids = seedAccountsAndHosts(env, password, accounts, hosts);
      sql(env, more(ids).join('\n'));
    },
  });
  suite.ids = ids;
  return suite;
}

// The SQL granting each account the host.
export function hostGrants(ids, accounts, host) {
  return accounts.map((a) => `INSERT INTO t_grant (account_id, kind, target_id) VALUES (${ids[a]}, 'host', ${ids[host]});`);
}
