// Signed-in pages with the fake native side: the application centre's cards and launch, and the
// service tokens the broker asks for with "cvcli://token-request".
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, describe, test } from 'node:test';
import { navigateTo } from './harness.mjs';
import { jwt, NOW_S, openSignedIn, RESOURCES } from './signed_in.mjs';

const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

describe('signed-in flows', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  test('"javascript:" and "file:" actions are dropped with "暂未配置"; an application opens after the connect', async () => {
    const browser = await openSignedIn({
      answers: {
        ziti_list_services: {
          value: [
            { id: 'js', name: 'Script', action_url: 'javascript:alert(1)', authorized: true },
            { id: 'file', name: 'Local', action_url: 'file:///C:/Windows/system32/cmd.exe', authorized: true, tags: ['工具'] },
            { id: 'wiki', name: 'Wiki', action_url: 'https://wiki.zt.corvane.example/', authorized: true, tags: ['知识'] },
          ],
        },
        connect_vpn: { value: { status: 'Connected' } },
      },
    });
    browsers.push(browser);
    const { page } = browser;
    await navigateTo(page, 'apps');
    await page.waitForSelector('#apps-grid .app-card');
    const cards = await page.$$eval('#apps-grid .app-card', (list) =>
      list.map((card) => [card.querySelector('.app-card-name').textContent, card.querySelector('.app-card-status').textContent, card.querySelector('button').textContent, card.querySelector('button').disabled]),
    );
    assert.deepEqual(cards, [
      ['Script', 'error暂未配置', '暂不可用', true],
      ['Local', 'error暂未配置', '暂不可用', true],
      ['Wiki', 'apps原生应用', '打开arrow_forward', false],
    ]);
    assert.deepEqual(await page.$$eval('.apps-category-btn', (list) => list.map((b) => b.dataset.cat)), ['all', '工具', '知识']);
    await page.click('.app-card-btn[data-app-id="wiki"]');
    await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'plugin:opener|open_url'));
    const commands = (await browser.calls()).map((c) => c.cmd);
    assert.ok(commands.indexOf('connect_vpn') < commands.indexOf('plugin:opener|open_url'));
    assert.deepEqual((await browser.calls('plugin:opener|open_url')).map((c) => c.args.url), ['https://wiki.zt.corvane.example/']);
  });

  test('a cached service token is reused with 301 s left and renewed with 300 s; a rejected hash forces a refresh', async () => {
    let issued = 0;
    // The page's clock stands still at T from start-up on; the test moves it.
    const T = NOW_S + 60;
    const browser = await openSignedIn({
      token: (form) => {
        issued += 1;
        return { status: 200, body: { access_token: jwt({ aud: form.get('resource'), exp: T + 601, n: issued }) } };
      },
    });
    browsers.push(browser);
    const { page } = browser;
    await page.clock.pauseAt(new Date(T * 1000));
    const ask = async (requestId, extra = {}) => {
      await page.evaluate(
        (payload) => window.__corvaneFakeBridge.emit('cvcli://token-request', payload),
        { requestId, authGeneration: 5, service: 'ocr', audience: RESOURCES.ocr, ...extra },
      );
      await page.waitForFunction((id) => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'complete_token_request' && c.args.requestId === id), requestId);
      const answers = await browser.calls('complete_token_request');
      return answers.find((c) => c.args.requestId === requestId).args;
    };
    const first = await ask('r1');
    assert.deepEqual(Object.keys(first).sort(), ['expectedAuthGeneration', 'expiresAt', 'requestId', 'token']);
    assert.equal(first.expiresAt, T + 601);
    await page.clock.fastForward(300_000);
    assert.equal((await ask('r2')).token, first.token);
    await page.clock.fastForward(1_000);
    const renewed = await ask('r3');
    assert.notEqual(renewed.token, first.token);
    assert.equal(issued, 2);
    const rejected = await ask('r4', { rejectedTokenSha256: sha256(renewed.token).toUpperCase() });
    assert.notEqual(rejected.token, renewed.token);
    assert.equal(issued, 3);
  });

  test('"invalid_target" answers LINK_REAUTH_REQUIRED and starts the sign-in', async () => {
    const browser = await openSignedIn({
      token: () => ({ status: 400, body: { error: 'invalid_target' } }),
      answers: {
        oauth_frontend_generation: { value: '1' },
        oauth_callback_start: { value: { port: 19823, lease: '9' } },
        oauth_callback_cancel: { value: null },
      },
    });
    browsers.push(browser);
    const { page } = browser;
    // Every text the single toast shows, in order (a later toast replaces an earlier one).
    await page.evaluate(() => {
      window.__toasts = [];
      const toast = document.getElementById('toast') ?? document.body;
      new MutationObserver(() => {
        const text = document.getElementById('toast')?.textContent;
        if (text && window.__toasts.at(-1) !== text) window.__toasts.push(text);
      }).observe(toast, { subtree: true, childList: true, characterData: true });
    });
    await page.evaluate((audience) =>
      window.__corvaneFakeBridge.emit('cvcli://token-request', { requestId: 'x1', authGeneration: 5, service: 'ocr', audience }), RESOURCES.ocr);
    await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'oauth_callback_start'));
    assert.deepEqual((await browser.calls('complete_token_request')).map((c) => c.args), [
      { requestId: 'x1', errorCode: 'LINK_REAUTH_REQUIRED', expectedAuthGeneration: 5 },
    ]);
    assert.ok(await page.isVisible('#page-login.active'));
    assert.ok((await page.evaluate(() => window.__toasts)).includes('登录授权需要更新，请在浏览器中确认后继续使用 VA-vozez'));
  });
});

describe('logout', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  test('with a token refresh that hangs, the page reloads after the native logout', async () => {
    const control = {};
    const browser = await openSignedIn({ control, answers: { logout: { defer: true } } });
    browsers.push(browser);
    const { page } = browser;
    await page.clock.pauseAt(new Date((NOW_S + 60) * 1000));
    control.hangPrimary = true;
    // The model proxy's recovery forces a primary refresh, which now hangs.
    const before = browser.tokenRequests.length;
    await page.evaluate(() =>
      window.__corvaneFakeBridge.emit('cvcli://token-request', { requestId: 'm1', authGeneration: 5, service: 'llm-recovery', audience: '' }),
    );
    for (let wait = 0; browser.tokenRequests.length === before && wait < 250; wait += 1) await page.waitForTimeout(20);
    assert.ok(browser.tokenRequests.length > before, 'the forced refresh reached the identity provider');
    await page.evaluate(() => {
      window.__beforeReload = true;
    });
    await navigateTo(page, 'profile');
    await page.click('#btn-logout');
    await page.waitForFunction(() => window.__corvaneFakeBridge.deferred.some((c) => c.cmd === 'logout'));
    assert.equal(await page.textContent('#btn-logout'), 'progress_activity 正在退出…');
    await page.clock.runFor(5_000);
    assert.equal(await page.evaluate(() => window.__beforeReload), true, 'no reload before the native logout answered');
    await page.evaluate(() => window.__corvaneFakeBridge.settle('logout', { value: null }));
    await page.clock.runFor(700);
    assert.equal(await page.evaluate(() => window.__beforeReload), true, 'the old request gets 750 ms');
    await page.clock.runFor(100);
    await page.waitForFunction(() => window.__beforeReload === undefined);
  });
});
