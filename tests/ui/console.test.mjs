// The console in a real Chromium against the real service, MariaDB and sshd.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addHostByApi, apiToken as tokenOf, findChromium, logIn, newPage as openPage, openSuite, routeAnswers, saveHost, shot, sql } from './harness.mjs';

const TABLES = ['t_account', 't_machine', 't_machine_file', 't_machine_script', 't_db', 't_db_sql', 't_host_key'];
const USER = 'ui-admin';
const PASSWORD = 'pa55 word-' + Date.now();
const TIMEOUT = { timeout: 90_000 };
const chromiumPath = findChromium();

const b64url = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
// A token of the service's form with the given expiry and signature.
function jwt(exp, signature) {
  return `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url({ exp: Math.floor(exp), username: USER })}.${signature}`;
}

// Whether a process of the test host still exists (the host's sshd runs on this machine).
function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code !== 'ESRCH';
  }
}

async function until(what, check, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('console', { skip: chromiumPath ? false : 'chromium not installed' }, () => {
  let suite, env, service, browser, filesDir;
  let hostId = 0;

  before(async () => {
    suite = await openSuite(chromiumPath, { tables: TABLES, account: { user: USER, password: PASSWORD } });
    ({ env, service, browser } = suite);
  });

  after(async () => {
    await suite?.close();
    if (filesDir) fs.rmSync(filesDir, { recursive: true, force: true });
  });

  async function newPage() {
    return openPage(browser, { acceptDownloads: true });
  }

  async function login(page) {
    await logIn(page, service, USER, PASSWORD);
  }

  // A new page, logged in.
  async function loggedIn() {
    const page = await newPage();
    await login(page);
    return page;
  }

  async function apiToken() {
    return tokenOf(service, USER, PASSWORD);
  }

  // The host that the host test adds; made through the API when that test did not run.
  async function host() {
    if (!hostId) hostId = await addHostByApi(service, env, await apiToken(), 'ui-host');
    return hostId;
  }

  // A logged-in page on the test host's screen (`terminal`, `top`, `scripts`); none when
  // the service has no route for it yet (the test is skipped).
  async function openHostScreen(t, screen) {
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', `/machines/${id}/${screen}`)) return null;
    const page = await loggedIn();
    await page.goto(service.url + `/#/hosts/${id}/${screen}`);
    return page;
  }

  // Saves the script form, runs the script `name` from the host's list with `params`
  // filled in (in order), and returns its output once it shows.
  async function saveAndRun(page, form, name, params) {
    await form.locator('button[type=submit]').click();
    await form.waitFor({ state: 'detached' });
    const row = page.getByRole('table', { name: '本机脚本' }).locator('tr', { hasText: name });
    await row.waitFor();
    await row.getByRole('button', { name: '执行' }).click();
    const run = page.getByRole('form', { name: '执行参数' });
    for (const [param, value] of Object.entries(params)) await run.locator(`input[name=param-${param}]`).fill(value);
    await run.locator('button[type=submit]').click();
    const out = page.locator('pre.output');
    await out.waitFor({ timeout: 30_000 });
    return out.textContent();
  }

  async function skipUnlessRoute(t, method, apiPath) {
    if (await routeAnswers(service, method, apiPath)) return false;
    t.skip(`the service has no route ${method} /api${apiPath} yet`);
    return true;
  }

  test('a wrong password shows the service message and no token is kept', TIMEOUT, async () => {
    const page = await newPage();
    await page.goto(service.url + '/');
    await page.fill('input[name=username]', USER);
    await page.fill('input[name=password]', 'not-the-password');
    await page.click('button[type=submit]');
    await page.getByRole('alert').filter({ hasText: '用户名或密码错误' }).waitFor();
    assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
    assert.equal(await page.inputValue('input[name=username]'), USER);
    await shot(page, 'login-error');
    await page.context().close();
  });

  test('logging in keeps the token for the browser and shows the hosts', TIMEOUT, async () => {
    const page = await loggedIn();
    await page.getByRole('table', { name: '主机列表' }).waitFor();
    assert.ok((await page.evaluate(() => localStorage.getItem('devops.token')))?.split('.').length === 3);
    assert.equal(await page.locator('nav .user').textContent(), USER);
    await page.reload();
    await page.getByRole('table', { name: '主机列表' }).waitFor();
    await shot(page, 'hosts');
    await page.context().close();
  });

  // A token still within its time but refused by the service (code 501): only the answer clears it.
  test('a refused token on any screen returns to the login screen', TIMEOUT, async () => {
    for (const forged of ['x.y.z', jwt(Date.now() / 1000 + 3600, 'not-the-signature')]) {
      const page = await loggedIn();
      await page.evaluate((t) => localStorage.setItem('devops.token', t), forged);
      const codes = [];
      page.on('response', (r) => {
        if (r.url().includes('/api/') && r.request().headers()['authorization'] === forged)
          r.json().then((body) => codes.push(body.code), () => {});
      });
      await page.evaluate(() => (location.hash = '#/dbs'));
      await page.getByRole('form', { name: '登录' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('devops.token')), null);
      await until('the refusal seen', () => codes.length > 0);
      assert.deepEqual([...new Set(codes)], [501]);
      await page.reload();
      await page.getByRole('form', { name: '登录' }).waitFor();
      await page.context().close();
    }
  });

  test('a second page of the same browser is logged in, and logging out ends both', TIMEOUT, async () => {
    const page = await loggedIn();
    const second = await page.context().newPage();
    await second.goto(service.url + '/#/dbs');
    await second.getByRole('table', { name: '数据库列表' }).waitFor();
    assert.equal(await second.locator('nav .user').textContent(), USER);
    assert.equal(await second.getByRole('form', { name: '登录' }).count(), 0);

    await page.getByRole('button', { name: '退出' }).click();
    await page.getByRole('form', { name: '登录' }).waitFor();
    await second.getByRole('form', { name: '登录' }).waitFor();
    assert.equal(await second.evaluate(() => localStorage.getItem('devops.token')), null);

    // And logging in again on the second page lets the first one in.
    await second.fill('input[name=username]', USER);
    await second.fill('input[name=password]', PASSWORD);
    await second.click('button[type=submit]');
    await page.locator('nav').waitFor();
    assert.equal(await page.locator('nav .user').textContent(), USER);
    await page.context().close();
  });

  test('a stored token is used until its expiry and dropped after it, unsent', TIMEOUT, async () => {
    const real = await apiToken();
    const [, payload, signature] = real.split('.');
    const realExp = JSON.parse(Buffer.from(payload, 'base64url').toString()).exp;
    assert.ok(realExp > Date.now() / 1000, 'the service issues tokens with a future exp');
    const now = Date.now() / 1000;
    const cases = [
      { name: 'as issued', token: real, loggedIn: true },
      { name: 'an hour past', token: jwt(now - 3600, signature), loggedIn: false },
      { name: 'two seconds past', token: jwt(now - 2, signature), loggedIn: false },
    ];
    for (const c of cases) {
      const page = await newPage();
      await page.goto(service.url + '/#/hosts');
      await page.getByRole('form', { name: '登录' }).waitFor();
      await page.evaluate(([t, u]) => (localStorage.setItem('devops.token', t), localStorage.setItem('devops.username', u)), [c.token, USER]);
      const sent = [];
      page.on('request', (r) => r.url().includes('/api/') && sent.push(r.headers()['authorization'] ?? ''));
      await page.reload();
      if (c.loggedIn) {
        await page.getByRole('table', { name: '主机列表' }).waitFor();
        assert.ok(sent.includes(c.token), c.name);
        assert.equal(await page.evaluate(() => localStorage.getItem('devops.token')), c.token, c.name);
      } else {
        await page.getByRole('form', { name: '登录' }).waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem('devops.token')), null, c.name);
        assert.ok(!sent.includes(c.token), c.name);
      }
      await page.context().close();
    }
  });

  test('adding a host: a failed connection test keeps the form, the right password saves it', TIMEOUT, async () => {
    const page = await loggedIn();
    await page.click('text=添加主机');
    const form = page.getByRole('form', { name: '主机' });
    await form.locator('input[name=name]').fill('ui-host');
    await form.locator('input[name=ip]').fill(env.ssh_host);
    await form.locator('input[name=port]').fill(String(env.ssh_port));
    await form.locator('input[name=username]').fill(env.ssh_user);
    await form.locator('input[name=password]').fill('wrong-' + env.ssh_password);
    await form.locator('button[type=submit]').click();
    await form.getByRole('alert').filter({ hasText: '该机器无法连接' }).waitFor({ timeout: 40_000 });
    assert.equal(await form.locator('input[name=name]').inputValue(), 'ui-host');
    assert.equal(await form.locator('input[name=username]').inputValue(), env.ssh_user);
    await shot(page, 'host-form-error');

    await form.locator('input[name=password]').fill(env.ssh_password);
    await form.locator('button[type=submit]').click();
    await form.waitFor({ state: 'detached', timeout: 40_000 });
    const row = page.getByRole('table', { name: '主机列表' }).locator('tbody tr', { hasText: 'ui-host' });
    await row.waitFor();
    hostId = Number(await row.locator('td').first().textContent());
    assert.ok(hostId > 0);
    assert.ok(!(await row.textContent()).includes(env.ssh_password));

    // Editing asks for the password again: the list never carries it.
    await row.getByRole('button', { name: '编辑' }).click();
    assert.equal(await form.locator('input[name=password]').inputValue(), '');
    assert.equal(await form.locator('input[name=ip]').inputValue(), env.ssh_host);
    await shot(page, 'host-list');
    await page.context().close();
  });

  test('the terminal runs what is typed', TIMEOUT, async (t) => {
    const page = await openHostScreen(t, 'terminal');
    if (!page) return;
    await page.getByRole('status').filter({ hasText: '已连接' }).waitFor({ timeout: 30_000 });
    // Typed once the shell has printed its prompt.
    await page.locator('.xterm-rows', { hasText: '$' }).waitFor({ timeout: 30_000 });
    await page.locator('.xterm').click();
    await page.keyboard.type('echo ok-$((6*7))');
    await page.keyboard.press('Enter');
    await page.locator('.xterm-rows', { hasText: 'ok-42' }).waitFor({ timeout: 30_000 });
    await shot(page, 'terminal');
    await page.context().close();
  });

  // The shown tab's terminal.
  const panel = (page) => page.getByRole('tabpanel');

  async function typeLine(page, line) {
    await page.keyboard.type(line);
    await page.keyboard.press('Enter');
  }

  // Waits for the shown tab's shell and returns its process id.
  async function shellPid(page) {
    await page.getByRole('status').filter({ hasText: '已连接' }).waitFor({ timeout: 30_000 });
    await panel(page).locator('.xterm-rows', { hasText: '$' }).waitFor({ timeout: 30_000 });
    await typeLine(page, 'echo pid-$$');
    const rows = panel(page).locator('.xterm-rows', { hasText: /pid-\d+/ });
    await rows.waitFor({ timeout: 30_000 });
    return Number((await rows.textContent()).match(/pid-(\d+)/)[1]);
  }

  test('terminal tabs: separate shells, switched by shortcut, a closed tab ends its connection', TIMEOUT, async (t) => {
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', `/machines/${id}/terminal`)) return;
    const page = await newPage();
    const sockets = [];
    page.on('websocket', (ws) => ws.url().includes('/terminal') && sockets.push(ws));
    await login(page);
    await page.goto(service.url + `/#/hosts/${id}/terminal`);
    const tabs = page.getByRole('tab');
    const first = await shellPid(page);

    await page.getByRole('button', { name: '新标签' }).click();
    await until('a second tab', async () => (await tabs.count()) === 2);
    assert.equal(await tabs.nth(1).getAttribute('aria-selected'), 'true');
    const second = await shellPid(page);
    assert.notEqual(first, second);
    assert.equal(sockets.length, 2);

    // Typed in the second tab only.
    await typeLine(page, 'echo only-in-second-$((1+1))');
    await panel(page).locator('.xterm-rows', { hasText: 'only-in-second-2' }).waitFor();
    await shot(page, 'terminal-tabs');

    // Back to the first by the keyboard: its own screen, keys go to its shell.
    await page.keyboard.press('Control+Shift+ArrowLeft');
    await until('the first tab shown', async () => (await tabs.nth(0).getAttribute('aria-selected')) === 'true');
    const firstRows = panel(page).locator('.xterm-rows');
    await firstRows.filter({ hasText: `pid-${first}` }).waitFor();
    assert.ok(!(await firstRows.textContent()).includes('only-in-second'));
    await typeLine(page, 'echo only-in-first-$((2+2))');
    await firstRows.filter({ hasText: 'only-in-first-4' }).waitFor();

    // Forward again (wrapping past the last tab works the same way).
    await page.keyboard.press('Control+Shift+ArrowRight');
    await until('the second tab shown', async () => (await tabs.nth(1).getAttribute('aria-selected')) === 'true');
    const secondRows = panel(page).locator('.xterm-rows');
    await secondRows.filter({ hasText: 'only-in-second-2' }).waitFor();
    assert.ok(!(await secondRows.textContent()).includes('only-in-first'));

    // Reconnecting is the shown tab's own affair: a new shell there, the first one untouched.
    await page.getByRole('button', { name: '重新连接' }).click();
    await until('the old second socket closed', () => sockets[1].isClosed());
    await until(`shell ${second} gone`, () => !processAlive(second));
    const renewed = await shellPid(page);
    assert.equal(sockets.length, 3);
    assert.ok(renewed !== second && !sockets[0].isClosed() && processAlive(first));

    // Closing the first tab closes its socket and so its shell; the second lives on.
    await page.locator('.term-tab').nth(0).getByRole('button', { name: /^关闭/ }).click();
    await until('the first socket closed', () => sockets[0].isClosed());
    await until(`shell ${first} gone`, () => !processAlive(first));
    assert.equal(await tabs.count(), 1);
    assert.ok(!sockets[2].isClosed());
    assert.ok(processAlive(renewed));
    await page.getByRole('status').filter({ hasText: '已连接' }).waitFor();
    await typeLine(page, 'echo still-here-$((3+3))');
    await panel(page).locator('.xterm-rows', { hasText: 'still-here-6' }).waitFor();

    // Another host (a second record of the same sshd) from the picker.
    const token = await apiToken();
    await saveHost(service, env, token, 'second-box');
    // Added after the screen opened: the picker reads the list again when it is opened.
    const picker = page.getByRole('combobox', { name: '打开主机' });
    await picker.focus();
    await picker.locator('option', { hasText: 'second-box' }).waitFor({ state: 'attached' });
    await picker.selectOption({ label: 'second-box' });
    await page.getByRole('tab', { name: 'second-box', selected: true }).waitFor();
    const third = await shellPid(page);
    assert.ok(third !== renewed && processAlive(third));
    assert.deepEqual(await tabs.allTextContents(), ['ui-host', 'second-box']);
    await shot(page, 'terminal-two-hosts');
    await page.context().close();
  });

  test('terminal: search finds a line far back in the scrollback; copy and paste by Ctrl+Shift+C/V', TIMEOUT, async (t) => {
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', `/machines/${id}/terminal`)) return;
    const page = await newPage();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url });
    await login(page);
    await page.goto(service.url + `/#/hosts/${id}/terminal`);
    await shellPid(page);
    const rows = panel(page).locator('.xterm-rows');

    // More lines after it than a 5000-line scrollback would keep.
    await typeLine(page, 'echo found-$((6*7))-line; seq 1 7000 | sed s/^/n-/');
    await rows.filter({ hasText: 'n-7000' }).waitFor({ timeout: 30_000 });
    assert.ok(!(await rows.textContent()).includes('found-42-line'));

    await page.keyboard.press('Control+Shift+F');
    const box = page.getByRole('textbox', { name: '搜索终端' });
    await box.waitFor();
    const count = page.locator('.search-count');
    for (const [text, shown] of [
      ['no-such-line-anywhere', '无结果'],
      ['found-42-line', '1/1'],
    ]) {
      await box.fill(text);
      await box.press('Enter');
      await count.filter({ hasText: shown }).waitFor();
    }
    await rows.filter({ hasText: 'found-42-line' }).waitFor();
    await shot(page, 'terminal-search');

    // Two matches (n-700 and n-7000): Enter steps from one to the other and back.
    await box.fill('n-700');
    const seen = [];
    for (let i = 0; i < 3; i++) {
      await box.press('Enter');
      await until('a result count', async () => /^\d\/2$/.test(await count.textContent()) && (await count.textContent()) !== seen.at(-1));
      seen.push(await count.textContent());
    }
    assert.deepEqual(new Set(seen), new Set(['1/2', '2/2']));

    await box.fill('found-42-line');
    await count.filter({ hasText: '1/1' }).waitFor();

    // The match stays selected: Escape returns to the terminal, Ctrl+Shift+C copies it.
    await box.press('Escape');
    await box.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+Shift+C');
    await until('the copied match', async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'found-42-line');

    // Pasted text reaches the shell as if typed.
    await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((2+3))'));
    await page.keyboard.press('Control+Shift+V');
    await page.keyboard.press('Enter');
    await rows.filter({ hasText: 'pasted-5' }).waitFor();
    await page.context().close();
  });

  test('a recorded terminal plays back its echo line', TIMEOUT, async (t) => {
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', '/terminal-sessions')) return;
    const page = await loggedIn();
    await page.goto(service.url + `/#/hosts/${id}/terminal`);
    await page.locator('.xterm-rows', { hasText: '$' }).waitFor({ timeout: 30_000 });
    await page.locator('.xterm').click();
    await page.keyboard.type('echo played-$((6*7))');
    await page.keyboard.press('Enter');
    await page.locator('.xterm-rows', { hasText: 'played-42' }).waitFor({ timeout: 30_000 });
    // Leaving the terminal ends the session; the host's recent sessions list it first.
    await page.goto(service.url + `/#/hosts/${id}/sessions`);
    const row = page.locator('table.sessions tbody tr').first();
    await row.locator('td', { hasText: '浏览器关闭' }).waitFor({ timeout: 30_000 }).catch(async () => {
      await page.reload();
      await row.locator('td', { hasText: '浏览器关闭' }).waitFor();
    });
    await row.getByRole('button', { name: '回放' }).click();
    await page.locator('.player', { hasText: 'played-42' }).waitFor({ timeout: 30_000 });
    await page.locator('select[name=speed]').selectOption('2');
    await page.locator('.player', { hasText: 'played-42' }).waitFor({ timeout: 30_000 });
    await shot(page, 'recording-player');
    await page.context().close();
  });

  test('the terminal shows the service refusing an unknown host', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'GET', '/machines/1/terminal')) return;
    const page = await loggedIn();
    await page.goto(service.url + '/#/hosts/987654/terminal');
    await page.getByRole('status').filter({ hasText: '获取客户端错误' }).waitFor({ timeout: 30_000 });
    await shot(page, 'terminal-refused');
    await page.context().close();
  });

  test('the top snapshot shows values with units and refreshes', TIMEOUT, async (t) => {
    const page = await openHostScreen(t, 'top');
    if (!page) return;
    const cards = page.locator('.cards');
    await cards.waitFor({ timeout: 30_000 });
    const text = await cards.textContent();
    assert.match(text, /总量\d+(\.\d)? (KiB|MiB|GiB|TiB)/);
    assert.match(text, /空闲 id\d+\.\d %/);
    await page.click('text=刷新');
    await page.getByRole('button', { name: '刷新' }).and(page.locator(':enabled')).waitFor();
    await shot(page, 'top');
    await page.context().close();
  });

  test('files: browse a root, upload, download back, edit and delete', TIMEOUT, async (t) => {
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', `/machines/${id}/files`)) return;
    filesDir = fs.mkdtempSync(path.join(os.tmpdir(), 'devops-ui-files-'));
    fs.chmodSync(filesDir, 0o777);
    fs.writeFileSync(path.join(filesDir, 'notes.txt'), 'first line\n');
    fs.chmodSync(path.join(filesDir, 'notes.txt'), 0o666);
    fs.mkdirSync(path.join(filesDir, 'sub'));

    const page = await loggedIn();
    await page.goto(service.url + `/#/hosts/${id}/files`);
    await page.click('text=添加根目录');
    const form = page.getByRole('form', { name: '根目录' });
    await form.locator('input[name=name]').fill('ui-root');
    await form.locator('input[name=path]').fill(filesDir);
    await form.locator('button[type=submit]').click();
    await form.waitFor({ state: 'detached' });
    await page.getByRole('table', { name: '文件根目录' }).locator('tr', { hasText: 'ui-root' }).getByRole('link', { name: '浏览' }).click();

    const list = page.getByRole('table', { name: '文件列表' });
    await list.locator('tr', { hasText: 'notes.txt' }).waitFor();
    await list.locator('tr', { hasText: 'sub' }).waitFor();
    await shot(page, 'files');

    // Upload, with the bytes checked on the host.
    const payload = Buffer.from('uploaded from the browser ' + 'x'.repeat(200_000) + '\n');
    await page.setInputFiles('input[name=upload]', { name: 'up-load.bin', mimeType: 'application/octet-stream', buffer: payload });
    await list.locator('tr', { hasText: 'up-load.bin' }).waitFor({ timeout: 30_000 });
    assert.ok(fs.readFileSync(path.join(filesDir, 'up-load.bin')).equals(payload));

    // Download it back.
    const [dl] = await Promise.all([
      page.waitForEvent('download'),
      list.locator('tr', { hasText: 'up-load.bin' }).getByRole('button', { name: '下载' }).click(),
    ]);
    assert.equal(dl.suggestedFilename(), 'up-load.bin');
    assert.ok(fs.readFileSync(await dl.path()).equals(payload));

    // Edit a text file and save it.
    await list.locator('tr', { hasText: 'notes.txt' }).getByRole('button', { name: '编辑' }).click();
    const editor = page.getByRole('textbox', { name: '文件内容' });
    await page.waitForFunction(() => document.querySelector('.cm-content')?.innerText.startsWith('first line'));
    await editor.fill('second line\n');
    await page.getByRole('dialog').getByRole('button', { name: '保存' }).click();
    await page.getByRole('dialog').locator('.ok', { hasText: '已保存' }).waitFor();
    assert.equal(fs.readFileSync(path.join(filesDir, 'notes.txt'), 'utf8'), 'second line\n');
    await shot(page, 'file-editor');
    await page.getByRole('dialog').getByRole('button', { name: '关闭' }).first().click();

    // Delete asks first.
    await list.locator('tr', { hasText: 'up-load.bin' }).getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog', { name: '确认' }).getByRole('button', { name: '确定' }).click();
    await list.locator('tr', { hasText: 'up-load.bin' }).waitFor({ state: 'detached' });
    assert.equal(fs.existsSync(path.join(filesDir, 'up-load.bin')), false);

    // A path outside the root is refused in the service's words.
    await page.goto(service.url + `/#/hosts/${id}/files/${page.url().match(/files\/(\d+)/)[1]}?path=/etc`);
    await page.getByRole('alert').filter({ hasText: '无权访问该目录或文件' }).waitFor();
    await page.context().close();
  });

  test('scripts: save one with a parameter and run it', TIMEOUT, async (t) => {
    const page = await openHostScreen(t, 'scripts');
    if (!page) return;
    await page.click('text=新建脚本');
    const form = page.getByRole('form', { name: '脚本' });
    await form.locator('input[name=name]').fill('greet');
    await form.locator('input[name=description]').fill('says hello');
    await form.locator('textarea[name=script]').fill('echo "hello-{{.who}}-$((40+2))"');
    assert.equal((await saveAndRun(page, form, 'greet', { who: 'ui' })).trim(), 'hello-ui-42');
    await shot(page, 'scripts');
    await page.context().close();
  });

  test('scripts: the editor offers quoted parameters and a value stays one word', TIMEOUT, async (t) => {
    const page = await openHostScreen(t, 'scripts');
    if (!page) return;
    await page.click('text=新建脚本');
    const form = page.getByRole('form', { name: '脚本' });
    await form.getByText('参数写作 {{sh .name}}').waitFor();
    await form.locator('input[name=name]').fill('quoted');
    const script = form.locator('textarea[name=script]');
    await script.fill("printf '[%s]' ");
    await script.press('End');
    // The inserted parameter has its name selected, so typing renames it.
    await form.getByRole('button', { name: '插入参数 {{sh .name}}' }).click();
    // The selection is made on the next frame: type once it is there.
    await page.waitForFunction(() => {
      const el = document.querySelector('textarea[name=script]');
      return document.activeElement === el && el.selectionEnd - el.selectionStart === 4;
    });
    await page.keyboard.type('dir');
    await script.press('End');
    await page.keyboard.type(' {{.tail | sh}}');
    assert.equal(await script.inputValue(), "printf '[%s]' {{sh .dir}} {{.tail | sh}}");
    const out = await saveAndRun(page, form, 'quoted', { dir: "x'; echo INJECTED; echo 'y", tail: 'a b' });
    assert.equal(out, "[x'; echo INJECTED; echo 'y][a b]");
    await page.context().close();
  });

  test('a query shows its rows; metadata, completion and saved SQL', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'POST', '/dbs/1/query')) return;
    sql(
      env,
      `DROP TABLE IF EXISTS ui_fruit;
       CREATE TABLE ui_fruit (id INT PRIMARY KEY, name VARCHAR(32) COMMENT '名称', price DECIMAL(6,2));
       INSERT INTO ui_fruit VALUES (1, 'apple', 1.50), (2, 'banana', NULL), (3, '橙子', 3.00);
       INSERT INTO t_db (create_time, name, type, host, port, username, password, \`database\`)
         VALUES (NOW(), 'ui-db', 'mysql', '${env.mysql_host}', ${env.mysql_port}, '${env.mysql_user}', '${env.mysql_password}', '${env.mysql_db}');`,
    );
    try {
      const page = await loggedIn();
      await page.goto(service.url + '/#/dbs');
      await page.getByRole('table', { name: '数据库列表' }).locator('tr', { hasText: 'ui-db' }).getByRole('link', { name: '查询' }).click();
      const editor = page.locator('.cm-content');
      await editor.waitFor();

      // Completion knows the tables of the database.
      await editor.click();
      await page.keyboard.type('SELECT id, name, price FROM ui_fr');
      await page.locator('.cm-tooltip-autocomplete', { hasText: 'ui_fruit' }).waitFor();
      await page.keyboard.press('Escape');
      await page.keyboard.type('uit ORDER BY id');

      await page.getByRole('button', { name: /执行/ }).click();
      const grid = page.getByRole('grid', { name: '查询结果' });
      await grid.locator('[role=gridcell]').first().waitFor();
      assert.deepEqual(await grid.locator('[role=columnheader] .vname').allTextContents(), ['id', 'name', 'price']);
      const cells = await grid
        .locator('.vbody [role=row]')
        .evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('[role=gridcell]')].map((c) => c.textContent)));
      assert.deepEqual(cells, [
        ['1', 'apple', '1.50'],
        ['2', 'banana', 'NULL'],
        ['3', '橙子', '3.00'],
      ]);

      // Column metadata of a table.
      await page.getByRole('complementary', { name: '表' }).getByRole('button', { name: 'ui_fruit' }).click();
      await page.getByRole('table', { name: '列信息' }).locator('tr', { hasText: '名称' }).waitFor();
      await shot(page, 'query');

      // The text is saved with the type the reading route uses, and loaded again.
      await page.getByRole('button', { name: '保存 SQL' }).click();
      await page.locator('.ok', { hasText: '已保存' }).waitFor();
      assert.equal(sql(env, 'SELECT type, `sql` FROM t_db_sql;').trim(), '1\tSELECT id, name, price FROM ui_fruit ORDER BY id');
      await page.reload();
      await page.locator('.cm-content', { hasText: 'ORDER BY id' }).waitFor();

      // A refused query is shown as the service words it.
      await page.locator('.cm-content').click();
      await page.keyboard.press('Control+a');
      await page.keyboard.type('DELETE FROM ui_fruit');
      await page.getByRole('button', { name: /执行/ }).click();
      await page.getByRole('alert').filter({ hasText: '查询失败: 该sql非查询语句' }).waitFor();
      await shot(page, 'query-error');
      await page.context().close();
    } finally {
      sql(env, 'DROP TABLE IF EXISTS ui_fruit;');
    }
  });

  // What ssh-keygen prints for a public key file: "SHA256:...".
  function keygenFingerprint(pubFile) {
    return execFileSync('ssh-keygen', ['-lf', pubFile], { encoding: 'utf8' }).split(' ')[1];
  }

  test('host key: shown, refused when changed with both keys, reset from the form', TIMEOUT, async (t) => {
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', `/machines/${id}/host-key`)) return;
    const serverKey = keygenFingerprint(path.join(env.dir, 'ssh_host_ed25519_key.pub'));
    const page = await loggedIn();
    const row = page.getByRole('table', { name: '主机列表' }).locator('tbody tr', { hasText: 'ui-host' });
    await row.getByRole('button', { name: '主机密钥' }).click();
    const view = page.getByRole('dialog', { name: /主机密钥/ });
    await view.locator('.fingerprint', { hasText: serverKey }).waitFor();
    assert.match(await view.textContent(), new RegExp(`${env.ssh_host}:${env.ssh_port}.*ssh-ed25519`));
    await shot(page, 'host-key');
    await view.getByRole('button', { name: '关闭' }).first().click();

    // Another key pinned for the address: the save's connection test is refused.
    const stale = fs.mkdtempSync(path.join(os.tmpdir(), 'devops-ui-key-'));
    try {
      execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(stale, 'k')]);
      const staleKey = keygenFingerprint(path.join(stale, 'k.pub'));
      const address = `${env.ssh_host}:${env.ssh_port}`;
      const [type, b64] = fs.readFileSync(path.join(stale, 'k.pub'), 'utf8').trim().split(' ');
      const pinnedKey = () => sql(env, `SELECT key_type, \`key\` FROM t_host_key WHERE address = '${address}';`).trim();
      sql(env, `UPDATE t_host_key SET key_type = '${type}', \`key\` = '${b64}' WHERE address = '${address}';`);
      assert.equal(pinnedKey(), `${type}\t${b64}`);

      await row.getByRole('button', { name: '编辑' }).click();
      const form = page.getByRole('form', { name: '主机' });
      await form.locator('input[name=password]').fill(env.ssh_password);
      await form.locator('button[type=submit]').click();
      await form.getByRole('alert').filter({ hasText: `该机器无法连接: 主机密钥已改变 (记录的 ${staleKey}, 收到的 ${serverKey})` }).waitFor({ timeout: 40_000 });
      const changed = form.getByRole('group', { name: '主机密钥已改变' });
      assert.match(await changed.textContent(), new RegExp(`记录的指纹 ${staleKey.replace(/[+/]/g, '\\$&')}.*收到的指纹 ${serverKey.replace(/[+/]/g, '\\$&')}`));
      await shot(page, 'host-key-changed');
      await changed.getByRole('button', { name: '重置主机密钥' }).click();
      await page.getByRole('dialog', { name: '确认' }).getByRole('button', { name: '确定' }).click();
      await form.locator('.ok', { hasText: '主机密钥已重置' }).waitFor();
      assert.equal(pinnedKey(), '');

      // Saving again records the key the host shows.
      await form.locator('button[type=submit]').click();
      await form.waitFor({ state: 'detached', timeout: 40_000 });
      assert.match(pinnedKey(), /^ssh-ed25519\t/);
    } finally {
      fs.rmSync(stale, { recursive: true, force: true });
    }
    await row.getByRole('button', { name: '主机密钥' }).click();
    await view.locator('.fingerprint', { hasText: serverKey }).waitFor();
    await page.context().close();
  });

  test('deleting a host asks first, naming what goes with it', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'DELETE', '/machines/1')) return;
    sql(env, `INSERT INTO t_machine (name, ip, port, username, password) VALUES ('ui-doomed', '10.9.9.9', 2200, 'u', 'p');`);
    const doomed = Number(sql(env, "SELECT id FROM t_machine WHERE name = 'ui-doomed';").trim());
    sql(env, `INSERT INTO t_machine_file (name, machine_id, type, path) VALUES ('r', ${doomed}, 1, '/tmp');`);
    const page = await loggedIn();
    const list = page.getByRole('table', { name: '主机列表' });
    const row = list.locator('tbody tr', { hasText: 'ui-doomed' });
    await row.getByRole('button', { name: '删除' }).click();
    const confirm = page.getByRole('dialog', { name: '确认' });
    const text = await confirm.textContent();
    assert.match(text, /ui-doomed.*10\.9\.9\.9:2200/);
    assert.match(text, /文件根目录/);
    assert.match(text, /共享脚本保留/);
    // Cancelling keeps the host.
    await confirm.getByRole('button', { name: '取消' }).click();
    await row.waitFor();
    await row.getByRole('button', { name: '删除' }).click();
    await shot(page, 'host-delete');
    await confirm.getByRole('button', { name: '确定' }).click();
    await row.waitFor({ state: 'detached' });
    assert.equal(sql(env, `SELECT count(*) FROM t_machine WHERE id = ${doomed};`).trim(), '0');
    assert.equal(sql(env, `SELECT count(*) FROM t_machine_file WHERE machine_id = ${doomed};`).trim(), '0');
    assert.ok(await list.locator('tbody tr', { hasText: 'ui-host' }).count() > 0);
    await page.context().close();
  });

  test('registering a database: a failed test keeps the form; edit and delete', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'POST', '/dbs')) return;
    const page = await loggedIn();
    await page.goto(service.url + '/#/dbs');
    await page.getByRole('button', { name: '添加数据库' }).click();
    const form = page.getByRole('form', { name: '数据库' });
    await form.locator('input[name=name]').fill('ui-reg');
    await form.locator('input[name=host]').fill(env.mysql_host);
    await form.locator('input[name=port]').fill(String(env.mysql_port));
    await form.locator('input[name=username]').fill(env.mysql_user);
    await form.locator('input[name=password]').fill('wrong-' + env.mysql_password);
    await form.locator('input[name=database]').fill(env.mysql_db);
    await form.locator('button[type=submit]').click();
    await form.getByRole('alert').filter({ hasText: '数据库连接失败: Error 1045' }).waitFor({ timeout: 30_000 });
    assert.equal(await form.locator('input[name=name]').inputValue(), 'ui-reg');
    assert.equal(await form.locator('input[name=database]').inputValue(), env.mysql_db);
    assert.equal(sql(env, "SELECT count(*) FROM t_db WHERE name = 'ui-reg';").trim(), '0');
    await shot(page, 'db-form-error');

    await form.locator('input[name=password]').fill(env.mysql_password);
    await form.locator('button[type=submit]').click();
    await form.waitFor({ state: 'detached', timeout: 30_000 });
    const list = page.getByRole('table', { name: '数据库列表' });
    const row = list.locator('tbody tr', { hasText: 'ui-reg' });
    await row.waitFor();
    assert.match(await row.textContent(), new RegExp(`${env.mysql_host}:${env.mysql_port}`));
    const stored = sql(env, "SELECT password FROM t_db WHERE name = 'ui-reg';").trim();
    assert.ok(stored.startsWith('enc:v1:') && !stored.includes(env.mysql_password));

    // The registered database answers a query from its screen.
    await row.getByRole('link', { name: '查询' }).click();
    await page.locator('.cm-content').waitFor();
    await page.goBack();

    // Editing shows the stored fields but never the password; a rename keeps it.
    await row.getByRole('button', { name: '编辑' }).click();
    assert.equal(await form.locator('input[name=username]').inputValue(), env.mysql_user);
    assert.equal(await form.locator('input[name=password]').inputValue(), '');
    await form.locator('input[name=name]').fill('ui-reg-2');
    await form.locator('button[type=submit]').click();
    await form.waitFor({ state: 'detached', timeout: 30_000 });
    const renamed = list.locator('tbody tr', { hasText: 'ui-reg-2' });
    await renamed.waitFor();
    assert.equal(sql(env, "SELECT password FROM t_db WHERE name = 'ui-reg-2';").trim(), stored);

    // Another user without the password is refused, the form kept.
    await renamed.getByRole('button', { name: '编辑' }).click();
    await form.locator('input[name=username]').fill('root');
    await form.locator('button[type=submit]').click();
    await form.getByRole('alert').filter({ hasText: '修改地址、端口或用户名时必须重新输入密码' }).waitFor();
    await form.getByRole('button', { name: '取消' }).click();

    await renamed.getByRole('button', { name: '删除' }).click();
    const confirm = page.getByRole('dialog', { name: '确认' });
    assert.match(await confirm.textContent(), /ui-reg-2.*保存的 SQL/);
    await confirm.getByRole('button', { name: '确定' }).click();
    await renamed.waitFor({ state: 'detached' });
    assert.equal(sql(env, "SELECT count(*) FROM t_db WHERE name LIKE 'ui-reg%';").trim(), '0');
    await page.context().close();
  });

  // The query screen's database, registered once for the tests below.
  let queryDbId = 0;
  function queryDb() {
    if (queryDbId) return queryDbId;
    sql(
      env,
      `INSERT INTO t_db (create_time, name, type, host, port, username, password, \`database\`)
         VALUES (NOW(), 'ui-query-db', 'mysql', '${env.mysql_host}', ${env.mysql_port}, '${env.mysql_user}', '${env.mysql_password}', '${env.mysql_db}');`,
    );
    queryDbId = Number(sql(env, "SELECT id FROM t_db WHERE name = 'ui-query-db';").trim());
    return queryDbId;
  }

  async function queryPage(t) {
    if (await skipUnlessRoute(t, 'POST', '/dbs/1/query')) return null;
    const id = queryDb();
    const page = await loggedIn();
    await page.goto(service.url + `/#/dbs/${id}`);
    await page.locator('.cm-content').waitFor();
    return page;
  }

  // Replaces the editor's text without key presses, so no completion is accepted on the way.
  async function setSql(page, text) {
    await page.locator('.cm-content').click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Delete');
    await page.keyboard.insertText(text);
    await page.keyboard.press('Escape');
  }

  const resultGrid = (page) => page.getByRole('grid', { name: '查询结果' });
  const headers = (page) => resultGrid(page).locator('[role=columnheader] .vname').allTextContents();

  // The rows in the page, in row order, as the texts of their cells.
  function gridRows(page) {
    return resultGrid(page)
      .locator('.vbody [role=row]')
      .evaluateAll((rows) =>
        rows
          .map((r) => [Number(r.getAttribute('aria-rowindex')), [...r.querySelectorAll('[role=gridcell]')].map((c) => c.textContent)])
          .sort((a, b) => a[0] - b[0])
          .map((r) => r[1]),
      );
  }

  async function runAndWait(page, text) {
    await setSql(page, text);
    await page.keyboard.press('Control+Enter');
    await resultGrid(page).waitFor();
  }

  function makeGridTable() {
    sql(
      env,
      `DROP TABLE IF EXISTS ui_grid;
       CREATE TABLE ui_grid (id INT PRIMARY KEY, zname VARCHAR(20), amount DECIMAL(8,2), note VARCHAR(20), raw VARBINARY(4));
       INSERT INTO ui_grid VALUES (1, 'b', 2.50, 'x', 0x0102), (2, 'a', 10.00, NULL, NULL), (3, 'c', -1.25, 'NULL', 0xff);`,
    );
  }

  test('query grid: statement column order with duplicates, a grey NULL, numbers right, sort, resize and copy', TIMEOUT, async (t) => {
    const page = await queryPage(t);
    if (!page) return;
    makeGridTable();
    try {
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url });
      await runAndWait(page, 'SELECT zname, id, amount, note, id, raw FROM ui_grid ORDER BY id');
      assert.deepEqual(await headers(page), ['zname', 'id', 'amount', 'note', 'id', 'raw']);
      assert.deepEqual(await gridRows(page), [
        ['b', '1', '2.50', 'x', '1', '0x0102'],
        ['a', '2', '10.00', 'NULL', '2', 'NULL'],
        ['c', '3', '-1.25', 'NULL', '3', '0xff'],
      ]);
      assert.match(await page.getByRole('status', { name: '结果' }).textContent(), /^3 行 · 耗时 [\d.]+ ms$/);

      // A NULL looks unlike the text "NULL"; numbers sit on the right.
      const style = (row, col) =>
        resultGrid(page)
          .locator(`[aria-rowindex="${row + 1}"] [role=gridcell]`)
          .nth(col)
          .evaluate((c) => ({ color: getComputedStyle(c).color, align: getComputedStyle(c).textAlign }));
      const realNull = await style(2, 3);
      const nullText = await style(3, 3);
      assert.notEqual(realNull.color, nullText.color);
      assert.equal(realNull.color, 'rgb(154, 165, 177)');
      assert.equal((await style(1, 1)).align, 'right');
      assert.equal((await style(1, 2)).align, 'right');
      assert.notEqual((await style(1, 0)).align, 'right');
      await shot(page, 'query-grid');

      // Sorting the loaded rows: decimals by value, then descending, then as the server sent them.
      const amount = resultGrid(page).getByRole('columnheader').nth(2);
      const firstColumn = async () => (await gridRows(page)).map((r) => r[0]);
      await amount.click();
      assert.deepEqual(await firstColumn(), ['c', 'b', 'a']);
      assert.equal(await amount.getAttribute('aria-sort'), 'ascending');
      await amount.click();
      assert.deepEqual(await firstColumn(), ['a', 'b', 'c']);
      await amount.click();
      assert.deepEqual(await firstColumn(), ['b', 'a', 'c']);

      // Dragging a header's edge widens that column only.
      const zname = resultGrid(page).getByRole('columnheader').first();
      const before = (await zname.boundingBox()).width;
      const idBefore = (await resultGrid(page).getByRole('columnheader').nth(1).boundingBox()).width;
      const edge = await zname.locator('.vresize').boundingBox();
      await page.mouse.move(edge.x + edge.width / 2, edge.y + edge.height / 2);
      await page.mouse.down();
      await page.mouse.move(edge.x + edge.width / 2 + 80, edge.y + edge.height / 2, { steps: 4 });
      await page.mouse.up();
      assert.ok(Math.abs((await zname.boundingBox()).width - before - 80) <= 1);
      assert.equal((await resultGrid(page).getByRole('columnheader').nth(1).boundingBox()).width, idBefore);
      assert.equal(await amount.getAttribute('aria-sort'), 'none');

      // Copy a cell and a row.
      await resultGrid(page).locator('[aria-rowindex="3"] [role=gridcell]').nth(2).click();
      await page.getByRole('button', { name: '复制单元格' }).click();
      await page.locator('.ok', { hasText: '已复制单元格' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '10.00');
      await page.getByRole('button', { name: '复制行' }).click();
      await page.locator('.ok', { hasText: '已复制行' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'a\t2\t10.00\tNULL\t2\tNULL');
      await page.context().close();
    } finally {
      sql(env, 'DROP TABLE IF EXISTS ui_grid;');
    }
  });

  test('query editor: Ctrl+Enter runs the statement under the cursor or the selection; history; names before keywords', TIMEOUT, async (t) => {
    const page = await queryPage(t);
    if (!page) return;
    makeGridTable();
    try {
      await setSql(page, 'SELECT 1 AS first;\nSELECT 2 AS second;\nSELECT 3 AS third, 4 AS fourth');
      await page.keyboard.press('Control+Home');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Control+Enter');
      await resultGrid(page).waitFor();
      assert.deepEqual(await headers(page), ['second']);

      // At the end of a statement, after its semicolon: still that statement.
      await page.keyboard.press('Control+Home');
      await page.keyboard.press('End');
      await page.keyboard.press('Control+Enter');
      await resultGrid(page).locator('.vname', { hasText: 'first' }).waitFor();
      assert.deepEqual(await gridRows(page), [['1']]);

      // A selection runs alone, even as part of a statement.
      await page.keyboard.press('Control+End');
      await page.keyboard.press('Home');
      for (let i = 0; i < 'SELECT 3 AS third'.length; i++) await page.keyboard.press('Shift+ArrowRight');
      await page.keyboard.press('Control+Enter');
      await resultGrid(page).locator('.vname', { hasText: 'third' }).waitFor();
      assert.deepEqual(await headers(page), ['third']);

      // The statements run are kept for this database, newest first, across reloads.
      await page.reload();
      const pastList = page.getByRole('combobox', { name: '历史' });
      await pastList.waitFor();
      const options = (await pastList.locator('option').allTextContents()).slice(1);
      assert.deepEqual(options.slice(0, 3), ['SELECT 3 AS third', 'SELECT 1 AS first', 'SELECT 2 AS second']);
      await pastList.selectOption('SELECT 1 AS first');
      await page.locator('.cm-content', { hasText: 'SELECT 1 AS first' }).waitFor();

      // Completion offers the columns of the table the statement names, before keywords.
      await setSql(page, 'SELECT no FROM ui_grid');
      await page.keyboard.press('Control+Home');
      for (let i = 0; i < 'SELECT no'.length; i++) await page.keyboard.press('ArrowRight');
      await page.keyboard.press('Control+Space');
      const labels = page.locator('.cm-tooltip-autocomplete .cm-completionLabel');
      await labels.first().waitFor();
      const offered = await labels.allTextContents();
      assert.equal(offered[0], 'note');
      assert.ok(offered.indexOf('NOT') > 0, offered.join(' '));
      await page.keyboard.press('Escape');
      await shot(page, 'query-completion');

      // A failing query removes the previous result.
      await runAndWait(page, 'SELECT id FROM ui_grid');
      await setSql(page, 'SELECT id FROM ui_no_such_table');
      await page.keyboard.press('Control+Enter');
      await page.getByRole('alert').filter({ hasText: /^查询失败: .*ui_no_such_table/ }).waitFor();
      assert.equal(await resultGrid(page).count(), 0);
      await page.context().close();
    } finally {
      sql(env, 'DROP TABLE IF EXISTS ui_grid;');
    }
  });

  test('query: a sleeping statement shows its running time and stops within a second of cancel', TIMEOUT, async (t) => {
    const page = await queryPage(t);
    if (!page) return;
    await runAndWait(page, 'SELECT 1 AS before_sleep');
    await setSql(page, 'SELECT SLEEP(30)');
    await page.keyboard.press('Control+Enter');
    const cancel = page.getByRole('button', { name: '取消查询' });
    await cancel.waitFor();
    // The previous result went when the new query started.
    assert.equal(await resultGrid(page).count(), 0);
    await page.getByRole('timer').filter({ hasText: /已运行 [1-9]\d*\.\d s/ }).waitFor();
    const started = Date.now();
    await cancel.click();
    await page.getByRole('alert').filter({ hasText: '查询失败: 查询已取消' }).waitFor({ timeout: 5_000 });
    const took = Date.now() - started;
    assert.ok(took < 1_000, `cancel took ${took} ms`);
    await cancel.waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('button', { name: /执行/ }).isEnabled(), true);
    await shot(page, 'query-cancelled');
    await page.context().close();
  });

  test('query: a truncated result says so and exports every row as CSV', TIMEOUT, async (t) => {
    const page = await queryPage(t);
    if (!page) return;
    await page.getByRole('combobox', { name: '最多行数' }).selectOption('100');
    await runAndWait(page, "SELECT seq AS n, IF(seq % 2, NULL, CONCAT('v,', seq)) AS v FROM seq_1_to_250");
    await page.locator('.warn', { hasText: '结果已截断' }).waitFor();
    assert.match(await page.getByRole('status', { name: '结果' }).textContent(), /^100 行/);
    assert.equal(await resultGrid(page).getAttribute('aria-rowcount'), '101');
    const [dl] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '导出全部 (CSV)' }).click()]);
    assert.match(dl.suggestedFilename(), /^ui-query-db-\d{8}-\d{6}\.csv$/);
    const csv = fs.readFileSync(await dl.path(), 'utf8');
    const lines = csv.split('\r\n');
    assert.equal(lines.pop(), '');
    assert.equal(lines.length, 251);
    assert.deepEqual(lines.slice(0, 3), ['n,v', '1,', '2,"v,2"']);
    assert.equal(lines[250], '250,"v,250"');
    await page.context().close();
  });

  test('query: 100,000 rows show within 1.5 s of the answer and scroll at 60 frames/s', TIMEOUT, async (t) => {
    const page = await queryPage(t);
    if (!page) return;
    const rows = 100_000;
    await page.getByRole('combobox', { name: '最多行数' }).selectOption(String(rows));
    await setSql(
      page,
      `SELECT seq AS id, CONCAT('name-', seq) AS name, seq * 1.5 AS price, IF(seq % 7 = 0, NULL, NOW()) AS at, REPEAT('x', seq % 40) AS pad FROM seq_1_to_${rows}`,
    );
    // The moment the first cell appears, seen from inside the page.
    await page.evaluate(() => {
      window.firstCellAt = 0;
      const watch = new MutationObserver(() => {
        if (document.querySelector('[role=grid] [role=gridcell]')) {
          window.firstCellAt = performance.now();
          watch.disconnect();
        }
      });
      watch.observe(document.body, { childList: true, subtree: true });
    });
    await page.keyboard.press('Control+Enter');
    await resultGrid(page).locator('[role=gridcell]').first().waitFor({ timeout: 60_000 });
    const shown = await page.evaluate(() => {
      const answer = performance.getEntriesByType('resource').filter((e) => e.name.includes('/query')).pop();
      return { answeredAt: answer.responseEnd, firstCellAt: window.firstCellAt };
    });
    const toFirstRow = shown.firstCellAt - shown.answeredAt;
    t.diagnostic(`first row ${toFirstRow.toFixed(0)} ms after the answer`);
    assert.ok(shown.answeredAt > 0 && toFirstRow >= 0);
    assert.ok(toFirstRow < 1_500, `first row ${toFirstRow} ms after the answer`);
    assert.equal(await resultGrid(page).getAttribute('aria-rowcount'), String(rows + 1));

    // Ten rows a frame for two seconds; the page never holds more than a screenful of rows.
    const frames = await page.evaluate(async () => {
      const grid = document.querySelector('[role=grid]');
      const times = [];
      let most = 0;
      await new Promise((done) => {
        const step = (now) => {
          times.push(now);
          most = Math.max(most, grid.querySelectorAll('[role=row]').length);
          grid.scrollTop += 280;
          if (times.length <= 120) requestAnimationFrame(step);
          else done();
        };
        requestAnimationFrame(step);
      });
      const gaps = times
        .slice(1)
        .map((x, i) => x - times[i])
        .sort((a, b) => a - b);
      return { median: gaps[gaps.length >> 1], p90: gaps[Math.floor(gaps.length * 0.9)], most, top: grid.scrollTop };
    });
    t.diagnostic(`frame time median ${frames.median.toFixed(1)} ms, 90th percentile ${frames.p90.toFixed(1)} ms`);
    assert.ok(frames.top >= 120 * 280 - 1, `scrolled to ${frames.top}`);
    assert.ok(frames.most < 100, `${frames.most} rows in the page`);
    assert.ok(frames.median < 17.5, `median frame ${frames.median} ms`);
    assert.ok(frames.p90 < 34, `90th percentile frame ${frames.p90} ms`);

    // The last row is reachable and right.
    await resultGrid(page).evaluate((g) => (g.scrollTop = g.scrollHeight));
    const last = resultGrid(page).locator(`[aria-rowindex="${rows + 1}"] [role=gridcell]`);
    await last.first().waitFor();
    assert.deepEqual((await last.allTextContents()).slice(0, 3), [String(rows), `name-${rows}`, '150000.0']);
    await shot(page, 'query-100k');
    await page.context().close();
  });

  // A root over a fresh directory of the test user's, opened in the browser.
  async function openFilesRoot(page, files) {
    const id = await host();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devops-ui-edit-'));
    fs.chmodSync(dir, 0o777);
    for (const [name, data] of Object.entries(files)) {
      if (data === null) fs.mkdirSync(path.join(dir, name));
      else fs.writeFileSync(path.join(dir, name), data);
      fs.chmodSync(path.join(dir, name), 0o777);
    }
    sql(env, `INSERT INTO t_machine_file (name, machine_id, type, path) VALUES ('ui-edit', ${id}, 1, '${dir}');`);
    const fid = Number(sql(env, 'SELECT max(id) FROM t_machine_file;').trim());
    await login(page);
    await page.goto(service.url + `/#/hosts/${id}/files/${fid}?path=${encodeURIComponent(dir)}`);
    const list = page.getByRole('table', { name: '文件列表' });
    return { id, fid, dir, list };
  }

  test('files: a binary file is offered for download only; an unchanged text save keeps its bytes', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'GET', `/machines/1/files/1/stat`)) return;
    const binary = Buffer.concat([Buffer.from('PK'), Buffer.alloc(64), Buffer.from([0xff, 0xfe, 0x80])]);
    const text = Buffer.from('第一行\r\nline two\twith tab\r\n\u2028end without newline', 'utf8');
    const page = await newPage();
    const { dir, list } = await openFilesRoot(page, { 'blob.bin': binary, 'latin.txt': Buffer.from([0x63, 0x61, 0x66, 0xe9]), 'app.conf': text });
    try {
      for (const name of ['blob.bin', 'latin.txt']) {
        await list.locator('tr', { hasText: name }).getByRole('button', { name: '编辑' }).click();
        const dialog = page.getByRole('dialog', { name: `编辑 ${name}` });
        await dialog.getByRole('status').filter({ hasText: '二进制文件，请下载查看' }).waitFor();
        assert.equal(await dialog.locator('.cm-editor').count(), 0);
        assert.ok(await dialog.getByRole('button', { name: '保存' }).isDisabled());
        await dialog.getByRole('button', { name: '关闭' }).last().click();
        await dialog.waitFor({ state: 'detached' });
      }
      assert.ok(fs.readFileSync(path.join(dir, 'blob.bin')).equals(binary));

      await list.locator('tr', { hasText: 'app.conf' }).getByRole('button', { name: '编辑' }).click();
      const dialog = page.getByRole('dialog', { name: '编辑 app.conf' });
      await dialog.locator('.cm-editor').waitFor();
      await shot(page, 'file-code-editor');
      await dialog.getByRole('button', { name: '保存' }).click();
      await dialog.locator('.ok', { hasText: '已保存' }).waitFor();
      assert.ok(fs.readFileSync(path.join(dir, 'app.conf')).equals(text));
    } finally {
      await page.context().close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('files: Ctrl+S saves, unsaved edits ask before closing, the language follows the extension', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'GET', `/machines/1/files/1/stat`)) return;
    const page = await newPage();
    const { dir, list } = await openFilesRoot(page, { 'run.sh': 'echo one\n' });
    try {
      await list.locator('tr', { hasText: 'run.sh' }).getByRole('button', { name: '编辑' }).click();
      const dialog = page.getByRole('dialog', { name: '编辑 run.sh' });
      await dialog.locator('.cm-editor[data-language="sh"]').waitFor();
      const editor = dialog.getByRole('textbox', { name: '文件内容' });
      await editor.click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('echo two');
      await dialog.locator('.dirty', { hasText: '未保存' }).waitFor();

      // Escape and the close button ask; declining keeps the edit.
      const asked = [];
      page.once('dialog', (d) => (asked.push(d.message()), d.dismiss()));
      await page.keyboard.press('Escape');
      page.once('dialog', (d) => (asked.push(d.message()), d.dismiss()));
      await dialog.getByRole('button', { name: '关闭' }).last().click();
      assert.deepEqual(asked, ['有未保存的修改，确定放弃？', '有未保存的修改，确定放弃？']);
      await dialog.waitFor();

      // Ctrl+S saves whether the text or a button of the dialog has the focus.
      await page.keyboard.press('Control+s');
      await dialog.locator('.ok', { hasText: '已保存' }).waitFor();
      assert.equal(fs.readFileSync(path.join(dir, 'run.sh'), 'utf8'), 'echo one\necho two');
      // Saved: closing asks nothing.
      await dialog.getByRole('button', { name: '关闭' }).last().click();
      await dialog.waitFor({ state: 'detached' });

      // A discarded edit leaves the file as it was.
      await list.locator('tr', { hasText: 'run.sh' }).getByRole('button', { name: '编辑' }).click();
      await dialog.locator('.cm-editor').waitFor();
      await editor.click();
      await page.keyboard.type('rm -rf /tmp/x; ');
      page.once('dialog', (d) => d.accept());
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(fs.readFileSync(path.join(dir, 'run.sh'), 'utf8'), 'echo one\necho two');
    } finally {
      await page.context().close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('files: a 2 MiB text file opens within 1 s; 5,000 entries sort and filter quickly', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'GET', `/machines/1/files/1/stat`)) return;
    const page = await newPage();
    const big = ('0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 中文\n').repeat(30_000).slice(0, 2 << 20);
    const { dir, list } = await openFilesRoot(page, { 'big.log': big });
    try {
      await list.locator('tr', { hasText: 'big.log' }).getByRole('button', { name: '编辑' }).click();
      const started = Date.now();
      await page.getByRole('dialog').locator('.cm-editor .cm-line').first().waitFor();
      const took = Date.now() - started;
      t.diagnostic(`the 2 MiB file was in the editor ${took} ms after the click`);
      assert.ok(took < 1000, `the editor took ${took} ms`);
      await page.getByRole('dialog').getByRole('button', { name: '关闭' }).last().click();

      const many = path.join(dir, 'many');
      fs.mkdirSync(many);
      fs.chmodSync(many, 0o777);
      for (let i = 0; i < 5000; i++) fs.writeFileSync(path.join(many, `f${String((i * 7919) % 5000).padStart(4, '0')}.txt`), 'x'.repeat(i % 97));
      await page.getByRole('toolbar').getByRole('button', { name: '刷新' }).click();
      // The moment the first rows are painted, seen from inside the page: a frame after
      // they enter the document, so their layout and paint are counted.
      await page.evaluate(() => {
        window.rowsShownAt = 0;
        const watch = new MutationObserver(() => {
          if (document.querySelector('table[aria-label="文件列表"][aria-rowcount="5001"] tbody tr[aria-rowindex]')) {
            watch.disconnect();
            requestAnimationFrame(() => setTimeout(() => (window.rowsShownAt = performance.now())));
          }
        });
        watch.observe(document.body, { childList: true, subtree: true, attributes: true });
      });
      await page.getByRole('link', { name: 'many/' }).click();
      await page.waitForFunction(() => window.rowsShownAt > 0);
      const shown = await page.evaluate(() => {
        const answer = performance.getEntriesByType('resource').filter((e) => e.name.includes('/read-dir') && e.name.includes('many')).pop();
        return { answeredAt: answer.responseEnd, rowsShownAt: window.rowsShownAt };
      });
      const shownIn = shown.rowsShownAt - shown.answeredAt;
      t.diagnostic(`5,000 entries shown ${shownIn.toFixed(0)} ms after their answer`);
      assert.ok(shownIn < 500, `the listing showed ${shownIn.toFixed(0)} ms after its answer`);
      // Only the rows in reach of the view are in the page; the count says how many there are.
      const rows = list.locator('tbody tr[aria-rowindex]');
      const inPage = await rows.count();
      assert.ok(inPage > 5 && inPage < 200, `${inPage} rows in the page`);
      assert.equal(await rows.first().locator('td').first().textContent(), 'f0000.txt');
      await list.locator('thead button', { hasText: '名称' }).click();
      await page.waitForFunction(() => document.querySelector('table[aria-label="文件列表"] tbody tr[aria-rowindex] td')?.textContent === 'f4999.txt');
      await list.locator('thead button', { hasText: '大小' }).click();
      const firstSize = await rows.first().locator('td').nth(2).textContent();
      await list.locator('thead button', { hasText: '大小' }).click();
      const lastFirst = await rows.first().locator('td').nth(2).textContent();
      assert.notEqual(firstSize, lastFirst);
      await page.getByRole('searchbox', { name: '筛选' }).fill('f012');
      await page.waitForFunction(() => document.querySelectorAll('table[aria-label="文件列表"] tbody tr[aria-rowindex]').length === 10);
      // The toolbar stays in view while the list scrolls, and the rows scrolled to are in the page.
      await page.getByRole('searchbox', { name: '筛选' }).fill('');
      await list.locator('thead button', { hasText: '名称' }).click();
      await page.waitForFunction(() => document.querySelector('table[aria-label="文件列表"] tbody tr[aria-rowindex] td')?.textContent === 'f0000.txt');
      await page.mouse.move(300, 400);
      await page.mouse.wheel(0, 20_000);
      await page.waitForTimeout(200);
      const box = await page.getByRole('toolbar', { name: '文件操作' }).boundingBox();
      assert.ok(box && box.y >= -1 && box.y < 100, JSON.stringify(box));
      const seen = await list.locator('tbody tr[aria-rowindex]').evaluateAll((trs) =>
        trs.filter((tr) => {
          const r = tr.getBoundingClientRect();
          return r.bottom > 0 && r.top < innerHeight;
        }).map((tr) => [Number(tr.getAttribute('aria-rowindex')), tr.cells[0].textContent]),
      );
      assert.ok(seen.length > 5, JSON.stringify(seen));
      // Each row in view is the entry its place stands for: f0000.txt is row 2.
      for (const [index, name] of seen) assert.equal(name, `f${String(index - 2).padStart(4, '0')}.txt`);
      assert.ok(seen[0][0] > 100, `still at row ${seen[0][0]} after scrolling`);
      // The end of the list is reachable.
      await page.keyboard.press('End');
      await list.locator('tr', { hasText: 'f4999.txt' }).waitFor();
    } finally {
      await page.context().close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('files: new folder, rename, details, drag-and-drop with an overwrite warning, a failed listing is cleared', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'GET', `/machines/1/files/1/stat`)) return;
    const page = await newPage();
    const { id, fid, dir, list } = await openFilesRoot(page, { 'a.txt': 'aaa' });
    try {
      await list.locator('tr', { hasText: 'a.txt' }).waitFor();
      await page.getByRole('toolbar').getByRole('button', { name: '新建目录' }).click();
      let form = page.getByRole('form', { name: '新建目录' });
      await form.locator('input[name=name]').fill('made');
      await form.locator('button[type=submit]').click();
      await list.getByRole('link', { name: 'made/' }).waitFor();
      assert.ok(fs.statSync(path.join(dir, 'made')).isDirectory());

      await list.locator('tr', { hasText: 'a.txt' }).getByRole('button', { name: '重命名' }).click();
      form = page.getByRole('form', { name: '重命名 a.txt' });
      await form.locator('input[name=name]').fill('made');
      await form.locator('button[type=submit]').click();
      await form.getByRole('alert').filter({ hasText: '目标已存在' }).waitFor();
      await form.locator('input[name=name]').fill('b.txt');
      await form.locator('button[type=submit]').click();
      await list.locator('tr', { hasText: 'b.txt' }).waitFor();
      assert.equal(fs.readFileSync(path.join(dir, 'b.txt'), 'utf8'), 'aaa');
      assert.equal(fs.existsSync(path.join(dir, 'a.txt')), false);

      fs.chmodSync(path.join(dir, 'b.txt'), 0o640);
      await list.locator('tr', { hasText: 'b.txt' }).getByRole('button', { name: '详情' }).click();
      const details = page.getByRole('dialog', { name: '详情 b.txt' });
      await details.locator('.mode', { hasText: '-rw-r-----' }).waitFor();
      assert.match(await details.textContent(), /3 字节/);
      await details.getByRole('button', { name: '关闭' }).click();

      // Dropping a file whose name exists asks first; declining keeps the file.
      const drop = async (name, content) => {
        const dt = await page.evaluateHandle(([n, c]) => {
          const d = new DataTransfer();
          d.items.add(new File([c], n));
          return d;
        }, [name, content]);
        await page.locator('section').filter({ has: list }).last().dispatchEvent('drop', { dataTransfer: dt });
      };
      const asked = [];
      page.once('dialog', (d) => (asked.push(d.message()), d.dismiss()));
      await drop('b.txt', 'dropped');
      await page.waitForTimeout(300);
      assert.deepEqual(asked, ['文件 b.txt 已存在，上传将覆盖它。继续？']);
      assert.equal(fs.readFileSync(path.join(dir, 'b.txt'), 'utf8'), 'aaa');
      page.once('dialog', (d) => d.accept());
      await drop('b.txt', 'dropped');
      for (let i = 0; i < 50 && fs.readFileSync(path.join(dir, 'b.txt'), 'utf8') !== 'dropped'; i++) await page.waitForTimeout(100);
      assert.equal(fs.readFileSync(path.join(dir, 'b.txt'), 'utf8'), 'dropped');
      await drop('new.txt', 'fresh');
      await list.locator('tr', { hasText: 'new.txt' }).waitFor();

      // A directory that fails to load shows its error and nothing of the previous listing.
      await page.goto(service.url + `/#/hosts/${id}/files/${fid}?path=${encodeURIComponent(dir + '/gone')}`);
      await page.getByRole('alert').filter({ hasText: '读取目录失败' }).waitFor();
      assert.equal(await list.locator('tbody tr', { hasText: 'b.txt' }).count(), 0);
    } finally {
      await page.context().close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('host credential: a generated key pair takes over once its test succeeds', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'GET', '/machines/1/credential')) return;
    // A host of its own: once it logs in by key, the key leaves authorized_keys again.
    const token = await apiToken();
    await saveHost(service, env, token, 'ui-keyed');

    const [, , uid, gid, , home] = fs
      .readFileSync('/etc/passwd', 'utf8')
      .split('\n')
      .map((line) => line.split(':'))
      .find((f) => f[0] === env.ssh_user);
    const sshDir = path.join(home, '.ssh');
    const keysFile = path.join(sshDir, 'authorized_keys');
    const hadDir = fs.existsSync(sshDir);
    const before = fs.existsSync(keysFile) ? fs.readFileSync(keysFile, 'utf8') : null;
    try {
      const page = await loggedIn();
      const row = page.getByRole('table', { name: '主机列表' }).locator('tbody tr', { hasText: 'ui-keyed' });
      await row.getByRole('button', { name: '凭据' }).click();
      const panel = page.getByRole('group', { name: '主机凭据' });
      await panel.locator('strong[data-method=password]').waitFor();
      assert.equal(await panel.locator('textarea[name=publicKey]').count(), 0);

      await panel.getByRole('button', { name: '生成密钥对' }).click();
      const publicKey = panel.locator('textarea[name=publicKey]');
      await publicKey.waitFor();
      const line = await publicKey.inputValue();
      assert.match(line, /^ssh-ed25519 AAAA\S+ devops$/);
      await panel.locator('strong[data-method=password]').waitFor();
      await shot(page, 'host-credential-waiting');

      await panel.getByRole('button', { name: '测试凭据' }).click();
      await panel.getByRole('alert').filter({ hasText: '该机器无法连接' }).waitFor({ timeout: 40_000 });

      fs.mkdirSync(sshDir, { recursive: true, mode: 0o700 });
      fs.chownSync(sshDir, Number(uid), Number(gid));
      fs.appendFileSync(keysFile, line + '\n', { mode: 0o600 });
      fs.chownSync(keysFile, Number(uid), Number(gid));
      await panel.getByRole('button', { name: '测试凭据' }).click();
      await panel.getByRole('status').filter({ hasText: '凭据测试成功' }).waitFor({ timeout: 40_000 });
      await panel.locator('strong[data-method=key]').waitFor();
      assert.equal(await panel.locator('textarea[name=publicKey]').inputValue(), line);
      await shot(page, 'host-credential-key');
      await panel.getByRole('button', { name: '关闭' }).click();

      // The host form opens on the method in use and asks for no secret to keep it.
      await row.getByRole('button', { name: '编辑' }).click();
      const form = page.getByRole('form', { name: '主机' });
      await form.locator('textarea[name=privateKey]').waitFor();
      assert.equal(await form.locator('select[name=method]').inputValue(), 'key');
      assert.equal(await form.locator('textarea[name=privateKey]').inputValue(), '');
      await form.locator('button[type=submit]').click();
      await form.waitFor({ state: 'detached', timeout: 40_000 });
      await page.context().close();
    } finally {
      if (before !== null) fs.writeFileSync(keysFile, before);
      else fs.rmSync(keysFile, { force: true });
      if (!hadDir && fs.existsSync(sshDir) && fs.readdirSync(sshDir).length === 0) fs.rmdirSync(sshDir);
    }
  });
});
