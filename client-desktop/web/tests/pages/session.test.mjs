// The session at start-up, in the browser with the fake native side and a stand-in identity
// provider: tokens an older build left in browser storage, a commit whose reply hangs, and a
// refresh grant the provider rejects.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, describe, test } from 'node:test';
import { fakeCalls, openInterface } from './harness.mjs';
import { DISCOVERY_PATH, discoveryDocument, IDP } from './identity_provider.mjs';

const APP_ID = 'corvanedesktopclient1';
const NOW = new Date('2026-01-05T09:00:00Z');
const EXP = Math.floor(NOW.getTime() / 1000) + 3600;

const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
const ACCESS_TOKEN = `${b64url({ alg: 'none' })}.${b64url({ sub: 'alice', exp: EXP })}.sig`;

/** The identity provider's discovery and token endpoints; `token` answers the refresh grant. */
function identityProvider(token) {
  const requests = [];
  const discovery = discoveryDocument();
  const route = async (route, url) => {
    if (url.origin !== IDP) return false;
    requests.push({ path: url.pathname, body: route.request().postData() ?? '' });
    const answer = url.pathname === DISCOVERY_PATH ? { status: 200, body: discovery } : token();
    await route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) });
    return true;
  };
  return { requests, route };
}

/** A native primary login record that answers `primary_login_storage` from its own state. */
function installNativeRecord(page, record) {
  return page.addInitScript((initial) => {
    const install = () => {
      const bridge = window.__corvaneFakeBridge;
      if (!bridge) return setTimeout(install, 0);
      window.__record = initial;
      bridge.handle = (call) => {
        if (call.cmd !== 'primary_login_storage') return undefined;
        const request = call.args.request;
        if (request.operation === 'read') return { value: window.__record };
        if (request.operation === 'import') window.__record = { ...request.tokens };
        if (request.operation === 'set') window.__record = { idToken: null, refreshToken: null, ...window.__record, [request.key]: request.value };
        if (request.operation === 'remove' && window.__record) window.__record = { ...window.__record, [request.key]: null };
        return { value: null };
      };
    };
    install();
  }, record);
}

const digest = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

describe('session at start-up', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  test('tokens an older build kept in browser storage are imported once and removed there', async () => {
    const idp = identityProvider(() => ({
      status: 200,
      body: { access_token: ACCESS_TOKEN, expires_in: 3600, token_type: 'Bearer', scope: 'openid' },
    }));
    const browser = await openInterface({
      outsideRoute: idp.route,
      clock: NOW,
      answers: { set_access_token: { value: null }, clear_expired_primary_login: { value: null } },
    });
    browsers.push(browser);
    const { page } = browser;
    await installNativeRecord(page, null);
    await page.addInitScript((appId) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem(`logto:${appId}:idToken`, 'legacy-id-token');
      localStorage.setItem(`logto:${appId}:refreshToken`, 'legacy-refresh-token');
      localStorage.setItem(`logto:${appId}:accessToken`, '{"old":{"token":"t","scope":"","expiresAt":1}}');
    }, APP_ID);
    await page.goto(`${browser.origin}/`);
    await page.waitForSelector('#page-home.active');
    const imports = (await fakeCalls(page, 'primary_login_storage')).filter((c) => c.args.request.operation === 'import');
    assert.deepEqual(imports.map((c) => c.args.request.tokens), [{ idToken: 'legacy-id-token', refreshToken: 'legacy-refresh-token' }]);
    const left = await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith('logto:')));
    assert.deepEqual(left, []);
    // The refresh grant used the imported token and its access token went to the native side.
    assert.match(idp.requests.find((r) => r.path === '/oidc/token').body, /refresh_token=legacy-refresh-token/);
    const commits = await fakeCalls(page, 'set_access_token');
    assert.ok(commits.length > 0 && commits.every((c) => c.args.token === ACCESS_TOKEN));
  });

  test('a set_access_token that hangs counts as done when the commit evidence matches', async () => {
    const idp = identityProvider(() => ({
      status: 200,
      body: { access_token: ACCESS_TOKEN, expires_in: 3600, token_type: 'Bearer', scope: 'openid', refresh_token: 'rotated' },
    }));
    const browser = await openInterface({
      outsideRoute: idp.route,
      clock: NOW,
      answers: {
        is_authenticated: { value: true },
        get_auth_generation: { value: 7 },
        set_access_token: { defer: true },
        get_access_token_commit_evidence: { value: { auth_generation: 7, expires_at: EXP, token_sha256: digest(ACCESS_TOKEN) } },
      },
    });
    browsers.push(browser);
    const { page, consoleMessages } = browser;
    await installNativeRecord(page, { idToken: 'stored-id-token', refreshToken: 'stored-refresh-token' });
    await page.goto(`${browser.origin}/`);
    await page.waitForFunction(() => window.__corvaneFakeBridge.deferred.some((c) => c.cmd === 'set_access_token'));
    assert.equal(await page.isVisible('#page-home.active'), false);
    await page.clock.runFor(10_000);
    await page.waitForSelector('#page-home.active');
    assert.ok(consoleMessages.some((m) => m.text === '[auth] access token reply timed out after durable commit was confirmed'));
    const [commit] = await fakeCalls(page, 'set_access_token');
    assert.deepEqual(commit.args, { token: ACCESS_TOKEN, expiresAt: EXP, expectedAuthGeneration: 7 });
    // The rotated refresh token went to the native record.
    assert.equal(await page.evaluate(() => window.__record.refreshToken), 'rotated');
  });

  test('a rejected refresh grant cleans both sides and shows the login page with its text', async () => {
    const idp = identityProvider(() => ({ status: 400, body: { error: 'invalid_grant', error_description: 'grant request is invalid' } }));
    const browser = await openInterface({
      outsideRoute: idp.route,
      answers: {
        is_authenticated: { value: true },
        clear_expired_primary_login: { value: null },
        record_client_failure: { value: null },
      },
    });
    browsers.push(browser);
    const { page } = browser;
    await installNativeRecord(page, { idToken: 'stored-id-token', refreshToken: 'stored-refresh-token' });
    await page.goto(`${browser.origin}/`);
    await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'clear_expired_primary_login'));
    await page.waitForSelector('#toast.show.error');
    assert.equal(await page.textContent('#toast'), '登录已过期，请重新登录');
    assert.ok(await page.isVisible('#page-login.active'));
    assert.deepEqual(await page.evaluate(() => window.__record), { idToken: null, refreshToken: null });
    const records = (await fakeCalls(page, 'record_client_failure')).map((c) => `${c.args.category}=${c.args.detail}`);
    assert.ok(records.includes('primary-refresh-token-rejected=PRIMARY_REFRESH_TOKEN_REJECTED'), records.join('\n'));
    assert.deepEqual(await fakeCalls(page, 'set_access_token'), []);
  });

  test('a session that cannot be confirmed reloads twice, then offers the login repair', async () => {
    const idp = identityProvider(() => ({ status: 503, body: { error: 'temporarily_unavailable' } }));
    const browser = await openInterface({
      outsideRoute: idp.route,
      answers: { is_authenticated: { error: 'NATIVE_STORE_BUSY' }, record_client_failure: { value: null } },
    });
    browsers.push(browser);
    const { page } = browser;
    await installNativeRecord(page, { idToken: 'stored-id-token', refreshToken: 'stored-refresh-token' });
    await page.goto(`${browser.origin}/`);
    const hint = () => page.textContent('.startup-error-hint');
    await page.waitForSelector('.startup-error-card[role="status"]');
    assert.equal(await hint(), '2 秒后自动恢复；现有网络隧道不会被关闭。');
    await page.waitForFunction(() => document.querySelector('.startup-error-hint')?.textContent?.startsWith('5') || document.querySelector('.startup-error-hint')?.textContent?.startsWith('6'), null, { timeout: 10000 });
    assert.match(await hint(), /^[56] 秒后自动恢复；现有网络隧道不会被关闭。$/);
    await page.waitForSelector('.startup-error-card[role="alert"]', { timeout: 15000 });
    assert.equal(await page.textContent('.startup-error-card h2'), '旧登录状态未能自动恢复');
    const buttons = await page.$$eval('.startup-error-card button', (list) => list.map((b) => `${b.id}:${b.textContent}`));
    assert.deepEqual(buttons, ['startup-login-repair:修复登录并重新登录', 'startup-retry:立即重试', 'startup-export:导出诊断日志']);
    // The tunnel was never touched: start-up only read its state.
    const commands = new Set((await fakeCalls(page)).map((c) => c.cmd));
    assert.ok(!commands.has('disconnect_vpn') && !commands.has('connect_vpn'));
  });

  test('a start-up while a logout cleans up shows the login page without reading the tunnel; a hung version read falls back', async () => {
    const browser = await openInterface({
      clock: NOW,
      answers: { 'plugin:app|version': { defer: true }, logout_in_progress: { value: true } },
    });
    browsers.push(browser);
    const { page } = browser;
    await page.goto(`${browser.origin}/`);
    await page.waitForFunction(() => window.__corvaneFakeBridge.deferred.some((c) => c.cmd === 'plugin:app|version'));
    await page.clock.runFor(2_000);
    await page.waitForSelector('#page-login.active');
    await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'logout_in_progress'));
    assert.equal(await page.textContent('#login-display-version'), '1.0.28');
    await page.clock.runFor(1_000);
    const commands = (await fakeCalls(page)).map((c) => c.cmd);
    assert.ok(!commands.includes('get_vpn_state') && !commands.includes('is_authenticated'), commands.join(','));
  });
});
