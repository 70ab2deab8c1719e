// Two-factor login and the audit screen in a real Chromium against the real service.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { addAccount, findChromium, launchBrowser, openEnv, shot, sql, startService } from './harness.mjs';

const TABLES = ['t_account', 't_audit'];
const PASSWORD = 'totp-pass-' + Date.now();
const TIMEOUT = { timeout: 90_000 };
const chromiumPath = findChromium();

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let value = 0;
  const out = [];
  for (const c of text.replace(/=+$/, '')) {
    value = (value << 5) | alphabet.indexOf(c);
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

// The RFC 6238 code of the otpauth URI's secret, `offset` steps from now.
function totp(uri, offset = 0) {
  const key = base32Decode(new URL(uri.replace('otpauth://', 'http://')).searchParams.get('secret'));
  const step = Math.floor(Date.now() / 1000 / 30) + offset;
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(step));
  const mac = createHmac('sha1', key).update(msg).digest();
  const at = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(at) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

describe('two-factor login', { skip: chromiumPath ? false : 'chromium not installed' }, () => {
  let envHandle, env, browser;
  const services = [];

  before(async () => {
    envHandle = openEnv();
    env = envHandle.env;
    sql(env, TABLES.map((t) => `TRUNCATE TABLE \`${t}\`;`).join('\n'));
    browser = await launchBrowser(chromiumPath);
  });

  after(async () => {
    await browser?.close();
    for (const s of services) await s.stop();
    envHandle?.close();
  });

  async function service(server = {}) {
    const s = await startService(env, server);
    services.push(s);
    return s;
  }

  async function newPage() {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    page.setDefaultTimeout(20_000);
    return page;
  }

  async function fillLogin(page, svc, user) {
    await page.goto(svc.url + '/');
    await page.fill('input[name=username]', user);
    await page.fill('input[name=password]', PASSWORD);
    await page.click('button[type=submit]');
  }

  // Enrols on the screen the page shows; the URI the QR code holds.
  async function enrolOnScreen(page) {
    await page.getByRole('button', { name: '生成密钥' }).click();
    await page.locator('img.totp-qr').waitFor();
    const src = await page.locator('img.totp-qr').getAttribute('src');
    assert.match(src, /^data:image\/png;base64,/);
    const uri = await page.locator('code.totp-uri').getAttribute('data-uri');
    assert.match(uri, /^otpauth:\/\/totp\/devops:.+\?secret=[A-Z2-7]+/);
    // A wrong code first: the service's words are shown and nothing changes.
    const wrong = totp(uri, 5);
    await page.fill('form[aria-label=启用] input[name=code]', wrong);
    await page.click('form[aria-label=启用] button[type=submit]');
    await page.getByRole('alert').filter({ hasText: '动态口令错误' }).waitFor();
    await page.fill('form[aria-label=启用] input[name=code]', totp(uri));
    await page.click('form[aria-label=启用] button[type=submit]');
    await page.getByText('已启用动态口令', { exact: true }).waitFor();
    return uri;
  }

  test('enrolment with a code computed here, then a login that asks for the code', TIMEOUT, async () => {
    const svc = await service();
    const user = 'ui-totp';
    addAccount(svc, user, PASSWORD);
    const page = await newPage();
    await fillLogin(page, svc, user);
    await page.locator('nav').waitFor();
    await page.click('nav >> text=动态口令');
    const uri = await enrolOnScreen(page);
    await shot(page, 'totp-enrolled');
    const stored = sql(env, `SELECT totp_secret FROM t_account WHERE username = '${user}';`).trim();
    assert.match(stored, /^enc:v1:/);

    // A new browser: the password alone is not enough; the code field appears.
    const second = await newPage();
    await fillLogin(second, svc, user);
    await second.locator('input[name=totpCode]').waitFor();
    assert.equal(await second.locator('nav').count(), 0);
    // The code the enrolment used is spent.
    await second.fill('input[name=totpCode]', totp(uri));
    await second.click('button[type=submit]');
    await second.getByRole('alert').filter({ hasText: '动态口令错误' }).waitFor();
    await second.fill('input[name=totpCode]', totp(uri, 1));
    await second.click('button[type=submit]');
    await second.locator('nav').waitFor();

    // Both steps show on the audit screen, found by a keyword.
    await second.click('nav >> text=审计日志');
    await second.fill('input[name=q]', '启用动态口令');
    // Until the filtered page replaces the full one: its two rows only.
    await second.waitForFunction(() => {
      const rows = [...document.querySelectorAll('table.audit tbody tr')];
      return rows.length === 2 && rows.every((r) => r.textContent.includes('启用动态口令'));
    });
    const failed = second.locator('table.audit tbody tr.failed', { hasText: '动态口令错误' });
    assert.equal(await failed.count(), 1);
    await second.fill('input[name=q]', '');
    await second.locator('table.audit tbody tr', { hasText: '用户登录' }).first().waitFor();
    await shot(second, 'totp-audit');
  });

  test('a required second factor: the first login leads to enrolment', TIMEOUT, async () => {
    const svc = await service({ 'require-totp': true });
    const user = 'ui-totp-required';
    addAccount(svc, user, PASSWORD);
    const page = await newPage();
    await fillLogin(page, svc, user);
    await page.getByText('系统要求启用动态口令').waitFor();
    assert.match(page.url(), /#\/totp$/);
    await enrolOnScreen(page);
    // The confirmed enrolment gave a full token: the host list loads.
    await page.click('nav >> text=主机');
    await page.locator('main').waitFor();
    await page.waitForTimeout(500);
    assert.equal(await page.getByRole('alert').filter({ hasText: '请先启用动态口令' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: '移除动态口令' }).count(), 0);
  });
});
