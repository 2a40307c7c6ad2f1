// The provisioning API client in the browser: the interface's own modules in a bare page with the
// fake native side, a stand-in identity provider and a stand-in provisioning API.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { bundleInterfaceModules, openBrowser } from './harness.mjs';
import { DISCOVERY_PATH, discoveryDocument, IDP } from './identity_provider.mjs';

const API = 'https://provision-test.example';
const NOW = new Date('2026-01-05T09:00:00Z');
const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
const TOKEN = `${b64url({ alg: 'none' })}.${b64url({ sub: 'alice', exp: Math.floor(NOW.getTime() / 1000) + 3600 })}.sig`;
const BARE_PAGE = '<!doctype html><html><head><meta charset="utf-8"></head><body><div id="app"></div></body></html>';

describe('provisioning API client in the browser', () => {
  let bundle;
  const browsers = [];
  before(async () => {
    bundle = await bundleInterfaceModules(['src/api/provisioning.ts', 'src/auth/session_state.ts'], 'corvaneApi');
  });
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  test('a GET answered 503 with Retry-After 1 is repeated after 1000 ms', async () => {
    const apiReplies = [
      { status: 503, headers: { 'Retry-After': '1' }, body: '' },
      { status: 200, headers: {}, body: '[{"id":"a1"}]' },
    ];
    const outsideRoute = async (route, url) => {
      if (url.origin === IDP) {
        const body = url.pathname === DISCOVERY_PATH ? discoveryDocument() : { access_token: TOKEN, token_type: 'Bearer', expires_in: 3600 };
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
        return true;
      }
      if (url.origin !== API) return false;
      // The API answers the page's cross-origin requests and lets it read Retry-After.
      const cors = {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Headers': 'Authorization, Content-Type',
        'Access-Control-Expose-Headers': 'Retry-After',
      };
      if (route.request().method() === 'OPTIONS') {
        await route.fulfill({ status: 204, headers: cors });
        return true;
      }
      const reply = apiReplies.shift() ?? { status: 500, headers: {}, body: '' };
      await route.fulfill({ status: reply.status, headers: { ...cors, ...reply.headers }, contentType: 'application/json', body: reply.body });
      return true;
    };
    const browser = await openBrowser({
      clock: NOW,
      outsideRoute,
      assets: () => ({ status: 200, contentType: 'text/html; charset=utf-8', headers: {}, body: Buffer.from(BARE_PAGE) }),
      answers: {
        get_app_settings: { value: { provision_api_url: `${API}/` } },
        primary_login_storage: { value: { idToken: 'id', refreshToken: 'rt' } },
        get_auth_generation: { value: 2 },
        set_access_token: { value: null },
      },
    });
    browsers.push(browser);
    const { page } = browser;
    await page.goto(`${browser.origin}/`);
    await page.addScriptTag({ content: bundle });
    // Time moves only when the test says so.
    await page.clock.pauseAt(new Date(NOW.getTime() + 60_000));
    await page.evaluate(() => {
      window.__apiCalls = [];
      window.__apiAnswers = [];
      const original = window.fetch;
      window.fetch = (input, init) => {
        const url = String(input instanceof Request ? input.url : input);
        if (!url.startsWith('https://provision-test.example/')) return original(input, init);
        window.__apiCalls.push(Date.now());
        const answer = original(input, init);
        answer.finally(() => window.__apiAnswers.push(Date.now()));
        return answer;
      };
      window.corvaneApi.sessionState.signedIn = true;
      window.__result = window.corvaneApi.provisioningApiRequest('/api/v1/announcements').then(
        (value) => ({ value }),
        (error) => ({ error: String(error?.message ?? error) }),
      );
    });
    // The 503 has arrived (so the pause has begun) before the clock moves.
    await page.waitForFunction(() => window.__apiAnswers.length === 1);
    await page.clock.runFor(999);
    assert.equal(await page.evaluate(() => window.__apiCalls.length), 1);
    await page.clock.runFor(1);
    await page.waitForFunction(() => window.__apiCalls.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__result), { value: [{ id: 'a1' }] });
    const [first, second] = await page.evaluate(() => window.__apiCalls);
    assert.equal(second - first, 1000);
  });
});
