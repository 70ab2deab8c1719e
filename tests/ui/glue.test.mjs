// Script runs, batches and the audit trail in the console, in a real Chromium against the
// real service, MariaDB and sshd: what each role is offered.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { findChromium, hostGrants, logIn, newPage, openRoleSuite, shot } from './harness.mjs';

const PASSWORD = 'glue-pass-' + Date.now();
const TIMEOUT = { timeout: 90_000 };
const chromiumPath = findChromium();

describe('script actions by role in the console', { skip: chromiumPath ? false : 'chromium not installed' }, () => {
  let suite, service, browser, ids;

  before(async () => {
    suite = await openRoleSuite(chromiumPath, PASSWORD, {
      accounts: [
        ['glue-root', 'admin'],
        ['glue-op', 'operator'],
        ['glue-viewer', 'viewer'],
      ],
      hosts: ['glue-host'],
      more: (ids) => [
        `INSERT INTO t_machine_script (name, machine_id, type, description, script) VALUES ('glue-script', ${ids['glue-host']}, 1, 'd', 'echo hi');`,
        ...hostGrants(ids, ['glue-op', 'glue-viewer'], 'glue-host'),
      ],
    });
    ({ service, browser, ids } = suite);
  });

  after(async () => {
    await suite?.close();
  });

  async function scriptsOf(user) {
    const page = await logIn(await newPage(browser), service, user, PASSWORD);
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
