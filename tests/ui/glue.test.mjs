// Script runs, batches and the audit trail in the console, in a real Chromium against the
// real service, MariaDB and sshd: what each role is offered.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { findChromium, launchBrowser, openEnv, shot, sql, startService } from './harness.mjs';

const TABLES = ['t_account', 't_machine', 't_machine_file', 't_machine_script', 't_db', 't_db_sql', 't_host_group', 't_host_group_member', 't_grant'];
const PASSWORD = 'glue-pass-' + Date.now();
const TIMEOUT = { timeout: 90_000 };
const chromiumPath = findChromium();

describe('script actions by role in the console', { skip: chromiumPath ? false : 'chromium not installed' }, () => {
  let envHandle, env, service, browser;
  const ids = {};

  before(async () => {
    envHandle = openEnv();
    env = envHandle.env;
    sql(env, TABLES.map((t) => `TRUNCATE TABLE \`${t}\`;`).join('\n'));
    const esc = (s) => String(s).replace(/'/g, "''");
    const lines = [];
    for (const [name, role] of [
      ['glue-root', 'admin'],
      ['glue-op', 'operator'],
      ['glue-viewer', 'viewer'],
    ])
      lines.push(`INSERT INTO t_account (username, password, role) VALUES ('${name}', '${PASSWORD}', '${role}');`);
    lines.push(
      `INSERT INTO t_machine (name, ip, username, password, port) VALUES ('glue-host', '${esc(env.ssh_host)}', '${esc(env.ssh_user)}', '${esc(env.ssh_password)}', ${Number(env.ssh_port)});`,
    );
    sql(env, lines.join('\n'));
    for (const row of sql(env, 'SELECT id, username FROM t_account; SELECT id, name FROM t_machine;').trim().split('\n')) {
      const [id, name] = row.split('\t');
      ids[name] = Number(id);
    }
    sql(
      env,
      [
        `INSERT INTO t_machine_script (name, machine_id, type, description, script) VALUES ('glue-script', ${ids['glue-host']}, 1, 'd', 'echo hi');`,
        ...['glue-op', 'glue-viewer'].map((a) => `INSERT INTO t_grant (account_id, kind, target_id) VALUES (${ids[a]}, 'host', ${ids['glue-host']});`),
      ].join('\n'),
    );
    service = await startService(env);
    browser = await launchBrowser(chromiumPath);
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    envHandle?.close();
  });

  async function scriptsOf(user) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    page.setDefaultTimeout(20_000);
    await page.goto(service.url + '/');
    await page.fill('input[name=username]', user);
    await page.fill('input[name=password]', PASSWORD);
    await page.click('button[type=submit]');
    await page.locator('nav').waitFor();
    await page.goto(`${service.url}/#/hosts/${ids['glue-host']}/scripts`);
    const row = page.getByRole('row').filter({ hasText: 'glue-script' });
    await row.getByRole('link', { name: '记录' }).waitFor();
    await page.waitForLoadState('networkidle');
    return { page, row };
  }

  // [user, offered a run and a batch, offered the audit trail]
  for (const [user, runs, audit] of [
    ['glue-root', true, true],
    ['glue-op', true, false],
    ['glue-viewer', false, false],
  ]) {
    test(`${user}: run and batch ${runs ? 'offered' : 'hidden'}, audit trail ${audit ? 'offered' : 'hidden'}`, TIMEOUT, async () => {
      const { page, row } = await scriptsOf(user);
      for (const name of ['执行', '批量运行']) assert.equal(await row.getByRole('button', { name, exact: true }).count(), runs ? 1 : 0, name);
      assert.equal(await page.locator('nav').getByRole('link', { name: '审计日志' }).count(), audit ? 1 : 0);
      // The run history stays open to every role.
      assert.equal(await page.locator('nav').getByRole('link', { name: '执行记录' }).count(), 1);
      await shot(page, `glue-scripts-${user}`);
      await page.context().close();
    });
  }
});
