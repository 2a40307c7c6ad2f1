// Browser sign-in with the fake native side: the port lease, the browser launch, a second click,
// a foreign callback and the browser time-out.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { fakeCalls, openInterface } from './harness.mjs';
import { DISCOVERY_PATH, discoveryDocument, IDP } from './identity_provider.mjs';


async function discoveryOnly(route, url) {
  if (url.origin !== IDP) return false;
  if (url.pathname !== DISCOVERY_PATH) {
    await route.fulfill({ status: 404, body: '' });
    return true;
  }
  const body = discoveryDocument();
  await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  return true;
}

describe('browser sign-in', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  test('one browser launch per attempt; a foreign callback is refused and the wait keeps its time; it ends after 300 s', async () => {
    const browser = await openInterface({
      outsideRoute: discoveryOnly,
      clock: new Date('2026-01-05T09:00:00Z'),
      answers: {
        oauth_frontend_generation: { value: '3' },
        oauth_callback_start: { value: { port: 19824, lease: '77' } },
        oauth_callback_cancel: { value: null },
        oauth_callback_ack: { value: null },
        'plugin:opener|open_url': { value: null },
        record_client_failure: { value: null },
      },
    });
    browsers.push(browser);
    const { page } = browser;
    const toastIs = (text) => page.waitForFunction((t) => document.getElementById('toast')?.textContent === t, text);
    await page.goto(`${browser.origin}/`);
    await page.waitForSelector('#page-login.active');
    await page.clock.runFor(2_000);
    await page.click('#btn-login');
    await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'plugin:opener|open_url'));
    await page.waitForFunction(() => document.getElementById('btn-login').textContent.includes('等待浏览器登录…'));
    const [start] = await fakeCalls(page, 'oauth_callback_start');
    assert.deepEqual(start.args, { ports: [19823, 19824, 19825], expectedFrontendGeneration: '3' });
    const [open] = await fakeCalls(page, 'plugin:opener|open_url');
    const authorization = new URL(open.args.url);
    assert.equal(authorization.searchParams.get('redirect_uri'), 'http://localhost:19824/callback');
    assert.equal(authorization.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(await page.isVisible('#btn-copy-login-url'), true);

    // A second click while the browser is open: no second launch.
    await page.evaluate(() => {
      const button = document.getElementById('btn-login');
      button.disabled = false;
      button.click();
    });
    await toastIs('浏览器登录仍在进行，请在已打开的页面中完成登录');
    assert.equal((await fakeCalls(page, 'plugin:opener|open_url')).length, 1);

    // 200 s into the wait, a callback whose state differs from the session's is acknowledged as
    // refused, and the wait keeps the 100 s it had left.
    await page.clock.fastForward(200_000);
    await page.evaluate(() =>
      window.__corvaneFakeBridge.emit('oauth://url', {
        url: 'http://localhost:19824/callback?code=c&state=ffffffffffffffffffffffff',
        deliveryId: 'd-1',
      }),
    );
    await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'oauth_callback_ack'));
    assert.deepEqual((await fakeCalls(page, 'oauth_callback_ack')).map((c) => c.args), [{ deliveryId: 'd-1', accepted: false }]);
    assert.ok((await page.textContent('#btn-login')).includes('等待浏览器登录…'));

    await page.clock.fastForward(99_000);
    assert.ok((await page.textContent('#btn-login')).includes('等待浏览器登录…'));
    // The browser wait ends after 300 s in all: the port is released and the button is idle again.
    await page.clock.fastForward(1_000);
    await toastIs('浏览器登录已超时，请重新点击登录');
    assert.deepEqual((await fakeCalls(page, 'oauth_callback_cancel')).at(-1).args, { port: 19824, lease: '77' });
    assert.ok((await page.textContent('#btn-login')).includes('企业单点登录'));
    assert.equal(await page.isVisible('#btn-copy-login-url'), false);
  });

  test('an opener that fails leaves the sign-in waiting with its address shown and copyable', async () => {
    const browser = await openInterface({
      outsideRoute: discoveryOnly,
      answers: {
        oauth_frontend_generation: { value: '3' },
        oauth_callback_start: { value: { port: 19823, lease: '5' } },
        oauth_callback_cancel: { value: null },
        'plugin:opener|open_url': { error: 'the address could not be opened: the browser program /usr/bin/xdg-open failed (exit code: 3)' },
        record_client_failure: { value: null },
      },
    });
    browsers.push(browser);
    const { page } = browser;
    await page.goto(`${browser.origin}/`);
    await page.waitForSelector('#page-login.active');
    await page.click('#btn-login');
    await page.waitForFunction(() => document.getElementById('toast')?.textContent.includes('浏览器未打开'));
    const [open] = await fakeCalls(page, 'plugin:opener|open_url');
    assert.equal(await page.textContent('#login-manual-url'), open.args.url);
    assert.equal(new URL(open.args.url).searchParams.get('redirect_uri'), 'http://localhost:19823/callback');
    assert.equal(await page.isVisible('#login-manual-url'), true);
    assert.equal(await page.isVisible('#btn-copy-login-url'), true);
    assert.ok((await page.textContent('#btn-login')).includes('等待浏览器登录…'));
    assert.equal((await fakeCalls(page, 'oauth_callback_cancel')).length, 0, 'the callback port stays open');
    const failures = await fakeCalls(page, 'record_client_failure');
    assert.ok(failures.some((call) => JSON.stringify(call.args).includes('oauth-browser-open')));
  });
});

describe('the login page offers the helper install only when it is needed', () => {
  // [installed, outdated, banner shown]
  const cases = [
    [false, false, true],
    [true, true, true],
    [true, false, false],
  ];
  for (const [installed, outdated, shown] of cases) {
    test(`installed ${installed}, outdated ${outdated}: banner ${shown ? 'shown' : 'hidden'}`, async () => {
      const browser = await openInterface({
        answers: {
          is_helper_installed: { value: installed },
          is_helper_outdated_cmd: { value: outdated },
          record_client_failure: { value: null },
        },
      });
      try {
        const { page } = browser;
        await page.goto(`${browser.origin}/`);
        await page.waitForSelector('#page-login.active');
        await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'is_helper_installed'));
        if (installed) await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'is_helper_outdated_cmd'));
        await page.waitForFunction((want) => document.getElementById('install-banner').classList.contains('visible') === want, shown);
        assert.equal(await page.isVisible('#btn-install'), shown);
      } finally {
        await browser.close();
      }
    });
  }
});
