// The store deep link in the browser: the interface's deep-link, session and hook modules in a
// bare page with the fake native side; the sign-in and the bootstrap are stand-ins that do what
// the real ones do at the hook (enter the session; connect, then resume the requests).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { bundleInterfaceModules, openBrowser } from './harness.mjs';

const BARE_PAGE = '<!doctype html><html><head><meta charset="utf-8"></head><body><div id="app"></div></body></html>';

describe('store deep link in the browser', () => {
  let bundle;
  const browsers = [];
  before(async () => {
    bundle = await bundleInterfaceModules(
      ['src/store/deep_link_requests.ts', 'src/shell/flow_hooks.ts', 'src/shell/pages.ts', 'src/auth/session_state.ts'],
      'corvaneLinks',
    );
  });
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  test('signed out: sign-in, then connect, then the store opens once', async () => {
    const browser = await openBrowser({
      assets: () => ({ status: 200, contentType: 'text/html; charset=utf-8', headers: {}, body: Buffer.from(BARE_PAGE) }),
      answers: {
        take_pending_store_launch: { value: true },
        get_auth_generation: { value: 3 },
        'plugin:opener|open_url': { value: null },
        record_client_failure: { value: null },
      },
    });
    browsers.push(browser);
    const { page } = browser;
    await page.goto(`${browser.origin}/`);
    await page.addScriptTag({ content: bundle });
    await page.evaluate(() => {
      const bridge = window.__corvaneFakeBridge;
      const links = window.corvaneLinks;
      window.__vpn = 'Disconnected';
      window.__signIns = 0;
      bridge.handle = (call) => {
        if (call.cmd === 'get_vpn_state') return { value: { status: window.__vpn } };
        if (call.cmd === 'connect_vpn') {
          window.__vpn = 'Connected';
          return { value: { status: 'Connected' } };
        }
        return undefined;
      };
      links.renderPages();
      // The browser sign-in: the user completes it later.
      links.setDeepLinkSignInStarter(async () => {
        window.__signIns += 1;
      });
      // The device bootstrap: connects through the connect hook, then resumes the requests.
      links.setFlowHooks({
        runBootstrap: async () => {
          await links.flowHooks.connectWithRetry({ preserveIntentOnFailure: false });
          await links.resumeStoreLaunch();
        },
      });
      links.markInterfaceReady();
      return links.takeStoreLaunch();
    });
    await page.waitForFunction(() => window.__signIns === 1);
    assert.ok(await page.isVisible('#page-login.active'));
    assert.equal(await page.textContent('#toast'), '进入应用商店前，请先完成集团账号登录');
    const opened = () => page.evaluate(() => window.__corvaneFakeBridge.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url));
    assert.deepEqual(await opened(), []);

    // The sign-in completes: the session is entered and the bootstrap runs with the connection forced.
    await page.evaluate(async () => {
      window.corvaneLinks.sessionState.signedIn = true;
      await window.corvaneLinks.flowHooks.runBootstrap({ forceConnect: true });
    });
    const commands = await page.evaluate(() => window.__corvaneFakeBridge.calls.map((c) => c.cmd));
    assert.ok(commands.indexOf('connect_vpn') >= 0 && commands.indexOf('connect_vpn') < commands.indexOf('plugin:opener|open_url'));
    assert.deepEqual(await opened(), ['http://appstore.zt.corvane.example/']);

    // Later connections and start-ups find nothing pending: the store opened once.
    await page.evaluate(async () => {
      window.__corvaneFakeBridge.answers.take_pending_store_launch = { value: false };
      await window.corvaneLinks.resumeStoreLaunch();
      await window.corvaneLinks.takeStoreLaunch();
    });
    await page.waitForFunction(() => window.corvaneLinks.deepLinkState.storeFlow === null);
    assert.deepEqual(await opened(), ['http://appstore.zt.corvane.example/']);
  });
});
