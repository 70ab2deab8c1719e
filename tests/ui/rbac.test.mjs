// Roles in the console, in a real Chromium against the real service, MariaDB and sshd:
// what an operator and a viewer see.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { findChromium, hostGrants, logIn, newPage, openRoleSuite, shot } from './harness.mjs';

const PASSWORD = 'rbac-pass-' + Date.now();
const TIMEOUT = { timeout: 90_000 };
const chromiumPath = findChromium();

describe('roles in the console', { skip: chromiumPath ? false : 'chromium not installed' }, () => {
  let suite, service, browser, ids;

  before(async () => {
    suite = await openRoleSuite(chromiumPath, PASSWORD, {
      accounts: [
        ['ui-root', 'admin'],
        ['ui-op', 'operator'],
        ['ui-viewer', 'viewer'],
      ],
      hosts: ['granted-host', 'other-host'],
      more: (ids) => hostGrants(ids, ['ui-op', 'ui-viewer'], 'granted-host'),
    });
    ({ service, browser, ids } = suite);
  });

  after(async () => {
    await suite?.close();
  });

  async function loggedIn(user) {
    return logIn(await newPage(browser), service, user, PASSWORD);
  }

  // The host rows once the role is known (the add button waits on it for an admin).
  async function hostRows(page) {
    const table = page.getByRole('table', { name: '主机列表' });
    await table.getByRole('row').filter({ hasText: 'granted-host' }).waitFor();
    await page.waitForLoadState('networkidle');
    return table.locator('tbody tr');
  }

  test('an operator sees only the granted host, with its terminal', TIMEOUT, async () => {
    const page = await loggedIn('ui-op');
    const rows = await hostRows(page);
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().textContent(), /granted-host/);
    assert.equal(await page.getByText('other-host').count(), 0);
    await page.getByText('第 1 / 1 页，共 1 条').waitFor();
    await rows.first().getByRole('link', { name: '终端' }).waitFor();
    // Nothing of the admin's: no host changes, no account screens.
    for (const name of ['编辑', '凭据', '删除']) assert.equal(await rows.first().getByRole('button', { name }).count(), 0, name);
    assert.equal(await page.getByRole('button', { name: '添加主机' }).count(), 0);
    assert.equal(await page.locator('nav').getByRole('link', { name: '账号' }).count(), 0);
    await shot(page, 'rbac-operator-hosts');
    await page.context().close();
  });

  test('a viewer gets no terminal button', TIMEOUT, async () => {
    const page = await loggedIn('ui-viewer');
    const rows = await hostRows(page);
    assert.equal(await rows.count(), 1);
    await rows.first().getByRole('link', { name: '状态' }).waitFor();
    assert.equal(await rows.first().getByRole('link', { name: '终端' }).count(), 0);
    await shot(page, 'rbac-viewer-hosts');
    await page.context().close();
  });

  test('an admin grants a host from the accounts screen and the operator then sees it', TIMEOUT, async () => {
    const page = await loggedIn('ui-root');
    await page.locator('nav').getByRole('link', { name: '账号' }).click();
    const row = page.getByRole('table', { name: '账号列表' }).getByRole('row').filter({ hasText: 'ui-op' });
    await row.getByRole('link', { name: '授权' }).click();
    await page.getByRole('button', { name: '添加授权' }).click();
    const form = page.getByRole('form', { name: '授权' });
    await form.locator('select[name=target]').selectOption({ label: 'other-host' });
    await form.getByRole('button', { name: '保存' }).click();
    await page.getByRole('table', { name: '授权列表' }).getByRole('row').filter({ hasText: 'other-host' }).waitFor();
    await shot(page, 'rbac-grants');
    await page.context().close();

    const op = await loggedIn('ui-op');
    const rows = await hostRows(op);
    await rows.filter({ hasText: 'other-host' }).waitFor();
    assert.equal(await rows.count(), 2);
    await op.context().close();
  });
});
