// The console's terminal across a restart of the service: told why, back by itself.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { addHostByApi, apiToken, findChromium, logIn, openSuite, shot } from './harness.mjs';

const TABLES = ['t_account', 't_machine', 't_machine_file', 't_machine_script', 't_db', 't_db_sql'];
const USER = 'ui-restart';
const PASSWORD = 'pa55 word-' + Date.now();
const TIMEOUT = { timeout: 90_000 };
const chromiumPath = findChromium();

describe('terminal across a restart', { skip: chromiumPath ? false : 'chromium not installed' }, () => {
  let suite, service, browser;
  let hostId = 0;

  before(async () => {
    suite = await openSuite(chromiumPath, { tables: TABLES, account: { user: USER, password: PASSWORD }, emptyAfter: true });
    ({ service, browser } = suite);
  });

  after(async () => {
    await suite?.close();
  });

  async function addHost() {
    return addHostByApi(service, suite.env, await apiToken(service, USER, PASSWORD), 'restart-host');
  }

  // The shell's process id, asked under a tag of its own so an earlier answer never counts.
  async function shellPid(page, status, tag) {
    await page.getByRole('status').filter({ hasText: status }).waitFor({ timeout: 30_000 });
    await page.locator('.xterm').click();
    await page.keyboard.type(`echo ${tag}-pid-$$`);
    await page.keyboard.press('Enter');
    const pattern = new RegExp(`${tag}-pid-(\\d+)`);
    const rows = page.locator('.xterm-rows', { hasText: pattern });
    await rows.waitFor({ timeout: 30_000 });
    return Number((await rows.textContent()).match(pattern)[1]);
  }

  async function openTerminal(id) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(20_000);
    await logIn(page, service, USER, PASSWORD);
    await page.goto(service.url + `/#/hosts/${id}/terminal`);
    await page.locator('.xterm-rows', { hasText: '$' }).waitFor({ timeout: 30_000 });
    return page;
  }

  test('a restart closes the terminal with its reason, and it reconnects with back-off to a new shell', TIMEOUT, async () => {
    hostId = await addHost();
    const page = await openTerminal(hostId);
    const before = await shellPid(page, '已连接', 'first');

    const opened = [];
    page.on('websocket', (ws) => ws.url().includes('/terminal') && opened.push(Date.now()));
    assert.equal(await service.halt(), 0);
    const halted = Date.now();
    await page.locator('.xterm-rows', { hasText: '服务重启' }).waitFor();
    await page.getByRole('status').filter({ hasText: '重新连接中…' }).waitFor();
    await shot(page, 'terminal-reconnecting');

    // Down for longer than the first wait: the first try fails, the second one comes 2 s later.
    await new Promise((r) => setTimeout(r, 1500));
    await service.resume();
    const after = await shellPid(page, '已连接（新的 shell）', 'second');
    await page.locator('.xterm-rows', { hasText: '这是一个新的 shell' }).waitFor();
    await shot(page, 'terminal-reconnected');
    assert.notEqual(after, before);

    assert.ok(opened.length >= 2, `tries: ${opened.length}`);
    assert.ok(opened[0] - halted >= 900, `first try after ${opened[0] - halted} ms`);
    assert.ok(opened[1] - opened[0] >= 1800, `second try ${opened[1] - opened[0]} ms later`);
    await page.close();
  });

  test('a lost connection (the service killed) reconnects too', TIMEOUT, async () => {
    const page = await openTerminal(hostId || (await addHost()));
    const before = await shellPid(page, '已连接', 'third');
    await service.halt('SIGKILL');
    await page.getByRole('status').filter({ hasText: '重新连接中…' }).waitFor();
    assert.equal(await page.locator('.xterm-rows', { hasText: '服务重启' }).count(), 0);
    await service.resume();
    const after = await shellPid(page, '已连接（新的 shell）', 'fourth');
    assert.notEqual(after, before);
    await page.close();
  });
});
