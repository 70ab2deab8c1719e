// The console in a real Chromium against the real service, MariaDB and sshd.
import assert from 'node:assert/strict';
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
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    assert.equal(await page.inputValue('input[name=username]'), USER);
    await shot(page, 'login-error');
    await page.context().close();
  });

  test('logging in keeps the token for the tab and shows the hosts', TIMEOUT, async () => {
    const page = await newPage();
    await login(page);
    await page.getByRole('table', { name: '主机列表' }).waitFor();
    assert.ok((await page.evaluate(() => sessionStorage.getItem('devops.token')))?.split('.').length === 3);
    assert.equal(await page.locator('nav .user').textContent(), USER);
    await page.reload();
    await page.getByRole('table', { name: '主机列表' }).waitFor();
    await shot(page, 'hosts');
    await page.context().close();
  });

  test('a refused token on any screen returns to the login screen', TIMEOUT, async () => {
    const page = await newPage();
    await login(page);
    await page.evaluate(() => sessionStorage.setItem('devops.token', 'x.y.z'));
    await page.goto(service.url + '/#/dbs');
    await page.reload();
    await page.getByRole('form', { name: '登录' }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('devops.token')), null);
    await page.context().close();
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
