// The console in a real Chromium against the real service, MariaDB and sshd.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addAccount, findChromium, launchBrowser, openEnv, routeAnswers, shot, sql, startService } from './harness.mjs';

const TABLES = ['t_account', 't_machine', 't_machine_file', 't_machine_script', 't_db', 't_db_sql'];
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
  let envHandle, env, service, browser, filesDir;
  let hostId = 0;

  before(async () => {
    envHandle = openEnv();
    env = envHandle.env;
    sql(env, TABLES.map((t) => `TRUNCATE TABLE \`${t}\`;`).join('\n'));
    service = await startService(env);
    addAccount(service, USER, PASSWORD);
    browser = await launchBrowser(chromiumPath);
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    if (filesDir) fs.rmSync(filesDir, { recursive: true, force: true });
    envHandle?.close();
  });

  async function newPage() {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
    const page = await context.newPage();
    page.setDefaultTimeout(20_000);
    return page;
  }

  async function login(page) {
    await page.goto(service.url + '/');
    await page.fill('input[name=username]', USER);
    await page.fill('input[name=password]', PASSWORD);
    await page.click('button[type=submit]');
    await page.locator('nav').waitFor();
  }

  async function apiToken() {
    const r = await fetch(service.url + '/api/accounts/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: USER, password: PASSWORD }),
    });
    return (await r.json()).data.token;
  }

  // The host that the host test adds; made through the API when that test did not run.
  async function host() {
    if (hostId) return hostId;
    const token = await apiToken();
    const body = { name: 'ui-host', ip: env.ssh_host, port: env.ssh_port, username: env.ssh_user, password: env.ssh_password };
    const saved = await fetch(service.url + '/api/machines', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: token },
      body: JSON.stringify(body),
    }).then((r) => r.json());
    assert.equal(saved.code, 200, saved.msg);
    const list = await fetch(service.url + '/api/machines', { headers: { Authorization: token } }).then((r) => r.json());
    hostId = list.data.list[0].id;
    return hostId;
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
    const page = await newPage();
    await login(page);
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
      const page = await newPage();
      await login(page);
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
    const page = await newPage();
    await login(page);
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
    const page = await newPage();
    await login(page);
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
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', `/machines/${id}/terminal`)) return;
    const page = await newPage();
    await login(page);
    await page.goto(service.url + `/#/hosts/${id}/terminal`);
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
    const other = { name: 'second-box', ip: env.ssh_host, port: env.ssh_port, username: env.ssh_user, password: env.ssh_password };
    const saved = await fetch(service.url + '/api/machines', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: token },
      body: JSON.stringify(other),
    }).then((r) => r.json());
    assert.equal(saved.code, 200, saved.msg);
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

  test('the terminal shows the service refusing an unknown host', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'GET', '/machines/1/terminal')) return;
    const page = await newPage();
    await login(page);
    await page.goto(service.url + '/#/hosts/987654/terminal');
    await page.getByRole('status').filter({ hasText: '获取客户端错误' }).waitFor({ timeout: 30_000 });
    await shot(page, 'terminal-refused');
    await page.context().close();
  });

  test('the top snapshot shows values with units and refreshes', TIMEOUT, async (t) => {
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', `/machines/${id}/top`)) return;
    const page = await newPage();
    await login(page);
    await page.goto(service.url + `/#/hosts/${id}/top`);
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

    const page = await newPage();
    await login(page);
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
    await page.waitForFunction(() => document.querySelector('textarea.editor')?.value === 'first line\n');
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
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', `/machines/${id}/scripts`)) return;
    const page = await newPage();
    await login(page);
    await page.goto(service.url + `/#/hosts/${id}/scripts`);
    await page.click('text=新建脚本');
    const form = page.getByRole('form', { name: '脚本' });
    await form.locator('input[name=name]').fill('greet');
    await form.locator('input[name=description]').fill('says hello');
    await form.locator('textarea[name=script]').fill('echo "hello-{{.who}}-$((40+2))"');
    await form.locator('button[type=submit]').click();
    await form.waitFor({ state: 'detached' });
    const row = page.getByRole('table', { name: '本机脚本' }).locator('tr', { hasText: 'greet' });
    await row.waitFor();
    await row.getByRole('button', { name: '执行' }).click();
    const run = page.getByRole('form', { name: '执行参数' });
    await run.locator('input[name=param-who]').fill('ui');
    await run.locator('button[type=submit]').click();
    const out = page.locator('pre.output');
    await out.waitFor({ timeout: 30_000 });
    assert.equal((await out.textContent()).trim(), 'hello-ui-42');
    await shot(page, 'scripts');
    await page.context().close();
  });

  test('scripts: the editor offers quoted parameters and a value stays one word', TIMEOUT, async (t) => {
    const id = await host();
    if (await skipUnlessRoute(t, 'GET', `/machines/${id}/scripts`)) return;
    const page = await newPage();
    await login(page);
    await page.goto(service.url + `/#/hosts/${id}/scripts`);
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
    await form.locator('button[type=submit]').click();
    await form.waitFor({ state: 'detached' });
    const row = page.getByRole('table', { name: '本机脚本' }).locator('tr', { hasText: 'quoted' });
    await row.waitFor();
    await row.getByRole('button', { name: '执行' }).click();
    const run = page.getByRole('form', { name: '执行参数' });
    await run.locator('input[name=param-dir]').fill("x'; echo INJECTED; echo 'y");
    await run.locator('input[name=param-tail]').fill('a b');
    await run.locator('button[type=submit]').click();
    const out = page.locator('pre.output');
    await out.waitFor({ timeout: 30_000 });
    assert.equal(await out.textContent(), "[x'; echo INJECTED; echo 'y][a b]");
    await page.context().close();
  });

  test('a query shows its rows; metadata, completion and saved SQL', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'GET', '/dbs')) return;
    sql(
      env,
      `DROP TABLE IF EXISTS ui_fruit;
       CREATE TABLE ui_fruit (id INT PRIMARY KEY, name VARCHAR(32) COMMENT '名称', price DECIMAL(6,2));
       INSERT INTO ui_fruit VALUES (1, 'apple', 1.50), (2, 'banana', NULL), (3, '橙子', 3.00);
       INSERT INTO t_db (create_time, name, type, host, port, username, password, \`database\`)
         VALUES (NOW(), 'ui-db', 'mysql', '${env.mysql_host}', ${env.mysql_port}, '${env.mysql_user}', '${env.mysql_password}', '${env.mysql_db}');`,
    );
    try {
      const page = await newPage();
      await login(page);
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
      const grid = page.getByRole('table', { name: '查询结果' });
      await grid.waitFor();
      const cells = await grid.locator('tbody tr').evaluateAll((rows) =>
        rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent)),
      );
      const head = await grid.locator('th').allTextContents();
      const byName = cells.map((r) => Object.fromEntries(head.map((h, i) => [h, r[i]])));
      assert.deepEqual(byName, [
        { id: '1', name: 'apple', price: '1.50' },
        { id: '2', name: 'banana', price: '' },
        { id: '3', name: '橙子', price: '3.00' },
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
    const page = await newPage();
    await login(page);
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
      const file = path.join(path.dirname(service.configPath), 'data', 'known_hosts');
      const pattern = `[${env.ssh_host}]:${env.ssh_port}`;
      const [type, b64] = fs.readFileSync(path.join(stale, 'k.pub'), 'utf8').trim().split(' ');
      const lines = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l && !l.startsWith(pattern + ' '));
      fs.writeFileSync(file, [...lines, `${pattern} ${type} ${b64}`].join('\n') + '\n');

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
      assert.ok(!fs.readFileSync(file, 'utf8').includes(b64));

      // Saving again records the key the host shows.
      await form.locator('button[type=submit]').click();
      await form.waitFor({ state: 'detached', timeout: 40_000 });
      assert.ok(fs.readFileSync(file, 'utf8').includes(pattern + ' ssh-ed25519 '));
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
    const page = await newPage();
    await login(page);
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

  test('host credential: a generated key pair takes over once its test succeeds', TIMEOUT, async (t) => {
    if (await skipUnlessRoute(t, 'GET', '/machines/1/credential')) return;
    // A host of its own: once it logs in by key, the key leaves authorized_keys again.
    const token = await apiToken();
    const body = { name: 'ui-keyed', ip: env.ssh_host, port: env.ssh_port, username: env.ssh_user, password: env.ssh_password };
    const saved = await fetch(service.url + '/api/machines', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: token },
      body: JSON.stringify(body),
    }).then((r) => r.json());
    assert.equal(saved.code, 200, saved.msg);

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
      const page = await newPage();
      await login(page);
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
