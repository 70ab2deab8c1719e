// Script runs in the console: live output and stop, runs on several hosts, run history.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { findChromium, freePort, logIn, newPage as openPage, openSuite, shot, sql } from './harness.mjs';

const TABLES = ['t_account', 't_machine', 't_machine_file', 't_machine_script', 't_db', 't_db_sql', 't_script_run'];
const USER = 'ui-runs';
const PASSWORD = 'runs-pw-' + Date.now();
const TIMEOUT = { timeout: 90_000 };
const SHARED = 9999999;
const chromiumPath = findChromium();

const quote = (s) => `'${String(s).replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;

describe('script runs', { skip: chromiumPath ? false : 'chromium not installed' }, () => {
  let suite, env, service, browser;

  before(async () => {
    suite = await openSuite(chromiumPath, {
      tables: TABLES,
      account: { user: USER, password: PASSWORD },
      async seed(env) {
        // A port nothing listens on.
        const dead = await freePort();
        const host = (id, name, port) =>
          `INSERT INTO t_machine (id, name, ip, port, username, password) VALUES (${id}, '${name}', ${quote(env.ssh_host)}, ${port}, ${quote(env.ssh_user)}, ${quote(env.ssh_password)});`;
        sql(env, host(1, 'live-host', env.ssh_port) + host(2, 'dead-host', dead));
      },
    });
    ({ env, service, browser } = suite);
  });

  after(async () => {
    await suite?.close();
  });

  function addScript(machineId, name, script) {
    return Number(
      sql(env, `INSERT INTO t_machine_script (name, machine_id, type, description, script) VALUES (${quote(name)}, ${machineId}, 1, 'd', ${quote(script)}); SELECT LAST_INSERT_ID();`).trim(),
    );
  }

  async function newPage() {
    return logIn(await openPage(browser, { viewport: { width: 1280, height: 900 } }), service, USER, PASSWORD);
  }

  async function openRun(page, name, button) {
    await page.goto(service.url + '/#/hosts/1/scripts');
    const row = page.locator('table.grid tr', { hasText: name });
    await row.getByRole('button', { name: button, exact: true }).click();
  }

  test('the run form asks for every parameter, shows output as it comes and stops the run', TIMEOUT, async () => {
    addScript(1, 'slow', 'echo start-{{.who}}\n{{if .extra}}echo extra-on{{end}}\nsleep {{.pause}}\necho end-{{.who}}');
    const page = await newPage();
    await openRun(page, 'slow', '执行');
    const form = page.getByRole('form', { name: '执行参数' });
    // A parameter used only in {{if}} gets its field too.
    assert.deepEqual(await form.locator('input[name^=param-]').evaluateAll((xs) => xs.map((x) => x.name)), ['param-who', 'param-extra', 'param-pause']);
    await form.locator('input[name=param-who]').fill('ui');
    await form.locator('input[name=param-extra]').fill('1');
    await form.locator('input[name=param-pause]').fill('30');
    await form.getByRole('button', { name: '执行', exact: true }).click();
    const out = page.locator('pre.output');
    // The first lines show while the command still runs.
    await page.locator('pre.output', { hasText: 'extra-on' }).waitFor();
    assert.equal(await out.textContent(), 'start-ui\nextra-on\n');
    await shot(page, 'runs-live');
    const started = Date.now();
    await form.getByRole('button', { name: '停止' }).click();
    await page.getByRole('status', { name: '退出状态' }).filter({ hasText: '已取消' }).waitFor();
    assert.ok(Date.now() - started < 5000);
    assert.equal(await out.textContent(), 'start-ui\nextra-on\n');

    // Run again to its end: the exit status is shown.
    await form.locator('input[name=param-pause]').fill('0');
    await form.locator('input[name=param-extra]').fill('');
    await form.getByRole('button', { name: '执行', exact: true }).click();
    await page.getByRole('status', { name: '退出状态' }).filter({ hasText: 'Process exited with status 0' }).waitFor();
    assert.equal(await out.textContent(), 'start-ui\nend-ui\n');
    await page.context().close();
  });

  test('a failing run keeps its output, and a broken template shows the engine message', TIMEOUT, async () => {
    addScript(1, 'fails', 'echo partial; exit 7');
    addScript(1, 'broken', 'echo {{.x');
    const page = await newPage();
    await openRun(page, 'fails', '执行');
    const form = page.getByRole('form', { name: '执行参数' });
    await form.getByRole('button', { name: '执行', exact: true }).click();
    await page.getByRole('status', { name: '退出状态' }).filter({ hasText: 'Process exited with status 7' }).waitFor();
    assert.equal(await page.locator('pre.output').textContent(), 'partial\n');
    await form.getByRole('button', { name: '关闭', exact: true }).click();

    await openRun(page, 'broken', '执行');
    await page.getByRole('form', { name: '执行参数' }).getByRole('button', { name: '执行', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: /^template: tmpl:1:/ }).waitFor();
    await page.context().close();
  });

  test('a run on several hosts shows each host state as it goes', TIMEOUT, async () => {
    const sid = addScript(SHARED, 'fleet-ui', 'sleep 1; echo hello {{.who}}');
    const page = await newPage();
    await page.goto(service.url + '/#/hosts/1/scripts');
    await page.getByRole('table', { name: '公共脚本' }).locator('tr', { hasText: 'fleet-ui' }).getByRole('button', { name: '批量运行' }).click();
    const form = page.getByRole('form', { name: '批量执行' });
    await form.locator('input[name=host-1]').waitFor();
    assert.equal(await form.locator('input[name=host-1]').isChecked(), true);
    await form.locator('input[name=host-2]').check();
    await form.locator('input[name=param-who]').fill('fleet');
    await form.getByRole('button', { name: '开始执行' }).click();
    const grid = page.getByRole('table', { name: '主机状态' });
    // The live host is seen running before it ends.
    await grid.locator('tr[data-state=running]', { hasText: 'live-host' }).waitFor();
    await grid.locator('tr[data-state=ok]', { hasText: 'live-host' }).waitFor();
    await grid.locator('tr[data-state=failed]', { hasText: 'dead-host' }).waitFor();
    await page.getByRole('heading', { name: /已完成/ }).waitFor();
    await grid.locator('tr', { hasText: 'live-host' }).getByRole('button', { name: '查看' }).click();
    assert.equal(await page.getByLabel('输出 live-host').textContent(), 'hello fleet\n');
    await grid.locator('tr', { hasText: 'dead-host' }).getByRole('button', { name: '查看' }).click();
    assert.match(await page.getByLabel('输出 dead-host').textContent(), /^获取客户端错误：/);
    await shot(page, 'runs-batch');

    // The batch's run is in the history of the script.
    await page.goto(service.url + `/#/script-runs?scriptId=${sid}`);
    const rows = page.getByRole('table', { name: '执行记录' }).locator('tbody tr');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().textContent(), /批量 #\d+fleet-uilive-host/);
    await page.context().close();
  });

  test('the history of a host lists its runs and shows what ran', TIMEOUT, async () => {
    const sid = addScript(1, 'history-ui', 'echo seen-{{.n}}');
    const page = await newPage();
    await openRun(page, 'history-ui', '执行');
    const form = page.getByRole('form', { name: '执行参数' });
    await form.locator('input[name=param-n]').fill('42');
    await form.getByRole('button', { name: '执行', exact: true }).click();
    await page.getByRole('status', { name: '退出状态' }).waitFor();
    await form.getByRole('button', { name: '关闭', exact: true }).click();

    await page.locator('main').getByRole('link', { name: '执行记录' }).click();
    const table = page.getByRole('table', { name: '执行记录' });
    const row = table.locator('tbody tr', { hasText: 'history-ui' });
    await row.waitFor();
    assert.match(await row.textContent(), /实时history-uilive-host/);
    // Other hosts' runs are not in this host's list.
    assert.equal(await table.locator('tbody tr', { hasText: 'dead-host' }).count(), 0);
    await row.getByRole('button', { name: '详情' }).click();
    await page.getByLabel('执行的脚本').filter({ hasText: 'echo seen-42' }).waitFor();
    assert.equal(await page.getByRole('dialog').locator('pre.output').textContent(), 'seen-42\n');
    await shot(page, 'runs-history');
    assert.ok(sid > 0);
    await page.context().close();
  });
});
