// Browser sign-in end to end: the desktop client on the headless shell with its embedded interface
// in Debian's Chromium, a real OpenID Connect provider (the local sandbox's oidc-provider: PKCE and
// resource indicators) standing in for the group's identity provider, the client's loopback
// callback listener, and a scripted system browser that follows the provider's redirects.
//
// The interface offers the fixed callback ports 19823-19825 and a signed-in client runs its model
// proxy on its fixed port: the test runs itself again in a user, network and process namespace
// of its own (runTestFileInNamespace), so that it meets neither another test nor a sandbox
// running on this machine.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, CLIENT, HARNESS, startClient, waitFor } from './client_process.mjs';
import {
  SystemBrowser,
  forwardedHeaders,
  namespacesAvailable,
  recordingBrowser,
  runTestFileInNamespace,
  startIdentityProvider as startProvider,
  stopChild,
} from '../../../../../testkit/sandbox/sandbox.mjs';

// The identity provider the embedded interface was built with (its public client is the
// sandbox provider's, testkit/sandbox/settings.json).
const IDP_ORIGIN = 'https://auth.corvane.example';
const CALLBACK_PORTS = [19823, 19824, 19825];
const missing = !CLIENT || !HARNESS || !existsSync(CHROMIUM) ? 'client, harness or Chromium missing' : false;
const INSIDE = process.env.CORVANE_TEST_PIPE_NAMESPACE;
const skip = missing || (!INSIDE && 'runs in a namespace of its own');

if (!INSIDE) {
  test('browser sign-in, in a namespace of its own', { skip: missing || (!namespacesAvailable() && 'no user and network namespaces'), timeout: 170_000 }, async () => {
    const { code, output } = await runTestFileInNamespace(fileURLToPath(import.meta.url), 'CORVANE_TEST_PIPE_NAMESPACE', 'sign-in', 160_000);
    process.stdout.write(output);
    assert.equal(code, 0, 'the browser sign-in failed (output above)');
  });
}

/**
 * The sandbox's provider on loopback (testkit/sandbox); requests for IDP_ORIGIN reach it with
 * forwarding headers, and the user signs in as `state.account` and consents to everything asked.
 */
async function startIdentityProvider() {
  // refuseRenewalOf: a resource whose tokens the provider will not renew from a refresh token.
  const state = { account: 'alice', refuseRenewalOf: '' };
  const idp = await startProvider({
    issuerOrigin: IDP_ORIGIN,
    proxied: true,
    accounts: ['alice', 'bob'],
    login: () => state.account,
    refuseRenewal: (indicator) => indicator === state.refuseRenewalOf,
  });
  return { ...idp, state };
}

const FORWARDED = forwardedHeaders(IDP_ORIGIN);

/**
 * The system browser: follows the provider's redirects with its own cookies up to the client's
 * loopback callback, and answers what the client's listener sent back.
 */
async function browse(url, idp) {
  const result = await new SystemBrowser(IDP_ORIGIN, idp.local).follow(url);
  const stop = new URL(result.url);
  if (stop.origin === IDP_ORIGIN) throw new Error(`the provider stopped at ${stop.pathname} with ${result.status}: ${result.body}`);
  return result;
}

describe('browser sign-in against an OpenID Connect provider', { skip, timeout: 120000 }, () => {
  let root;
  let idp;
  let client;
  let browser;
  let page;
  let opened;
  let modelResource = '';
  const toast = async (text) => {
    try {
      await page.waitForFunction((expected) => document.getElementById('toast')?.textContent === expected, text, { timeout: 20000 });
    } catch (error) {
      throw new Error(`timed out waiting for the toast "${text}": ${await pageReport()}`, { cause: error });
    }
  };
  const loginButton = () => page.textContent('#btn-login');
  // What the page showed and logged, for a failure message.
  const pageReport = async () =>
    JSON.stringify({ toast: await page.textContent('#toast').catch(() => null), console: browser.consoleMessages.slice(-15) });
  const waitForBrowser = async (index, what) => {
    try {
      return await waitFor(() => opened()[index], what);
    } catch (error) {
      throw new Error(`${error.message}: ${await pageReport()}`);
    }
  };

  before(async () => {
    const { openBrowser } = await import(HARNESS);
    root = mkdtempSync(join(tmpdir(), 'corvane-sign-in-'));
    mkdirSync(join(root, 'Roaming'));
    mkdirSync(join(root, 'Local'));
    ({ opened } = recordingBrowser(root));
    idp = await startIdentityProvider();
    client = startClient(root, 'client');
    const endpoint = await waitFor(
      () => existsSync(client.endpointFile) && JSON.parse(readFileSync(client.endpointFile, 'utf8')),
      'the client',
    );
    // The interface reaches the provider through the same forwarding as the system browser.
    const outsideRoute = async (route, url) => {
      if (url.origin !== IDP_ORIGIN) return false;
      const request = route.request();
      const response = await route.fetch({
        url: `${idp.local}${url.pathname}${url.search}`,
        headers: { ...request.headers(), ...FORWARDED },
        maxRedirects: 0,
      });
      await route.fulfill({ response });
      return true;
    };
    browser = await openBrowser({ port: endpoint.port, fakeBridge: false, outsideRoute });
    page = browser.page;
    await page.goto(endpoint.url);
    await page.waitForSelector('#page-login.active', { timeout: 20000 });
  });

  after(async () => {
    if (browser) await browser.close();
    if (client) {
      await stopChild(client.child);
    }
    if (idp) await idp.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('all callback ports busy: the login page says so', async () => {
    const blockers = [];
    try {
      for (const port of CALLBACK_PORTS) {
        // A port another program holds already is just as busy.
        const server = createTcpServer();
        const held = await new Promise((resolve, reject) => {
          server.once('error', (error) => (error.code === 'EADDRINUSE' ? resolve(false) : reject(error)));
          server.listen(port, '127.0.0.1', () => resolve(true));
        });
        if (held) blockers.push(server);
      }
      // The button takes a click once start-up has left it idle.
      await waitFor(async () => (await loginButton()).includes('企业单点登录'), 'the idle login button');
      await page.click('#btn-login');
      await toast('本地登录端口被占用，请关闭其他登录窗口后重试');
      assert.deepEqual(opened(), []);
      await waitFor(async () => (await loginButton()).includes('企业单点登录'), 'the idle login button');
    } finally {
      for (const server of blockers) await new Promise((resolve) => server.close(resolve));
    }
  });

  test('sign-in: a foreign state is refused and the wait goes on; the real callback enters the session', async () => {
    idp.state.account = 'alice';
    await page.click('#btn-login');
    const url = await waitForBrowser(0, 'the system browser');
    const authorization = new URL(url);
    assert.equal(authorization.origin + authorization.pathname, `${IDP_ORIGIN}/oidc/auth`);
    assert.equal(authorization.searchParams.get('code_challenge_method'), 'S256');
    assert.ok(authorization.searchParams.getAll('resource').length >= 2);
    // The model gateway is the second resource the interface was built with.
    modelResource = authorization.searchParams.getAll('resource')[1];
    const redirectUri = authorization.searchParams.get('redirect_uri');
    assert.ok(CALLBACK_PORTS.some((port) => redirectUri === `http://localhost:${port}/callback`), redirectUri);
    await waitFor(async () => (await loginButton()).includes('等待浏览器登录…'), 'the waiting button');

    // A callback with another state: the listener answers "Not Found" and the attempt keeps waiting.
    const foreign = await fetch(`${redirectUri}?code=stolen&state=${'x'.repeat(32)}`);
    assert.equal(foreign.status, 404);
    assert.equal(await foreign.text(), 'Not Found');
    assert.ok((await loginButton()).includes('等待浏览器登录…'));

    // The user signs in at the provider; its redirect reaches the client's listener.
    const result = await browse(url, idp);
    assert.equal(new URL(result.url).origin, new URL(redirectUri).origin);
    assert.equal(result.status, 200);
    assert.match(result.body, /登录请求已安全返回客户端/);
    await page.waitForSelector('#page-home.active', { timeout: 30000 });
    // No token stayed in the web view's storage: the native record holds them.
    const stored = await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith('logto:')));
    assert.deepEqual(stored, []);
  });

  test('a model grant signed in with another account is refused; the session stays', async () => {
    idp.state.account = 'bob';
    // The model session cannot be renewed, so the button asks for a separate grant in the browser.
    idp.state.refuseRenewalOf = modelResource;
    const before = opened().length;
    await page.evaluate(() => document.getElementById('btn-llm-authorize').click());
    const url = await waitForBrowser(before, 'the system browser for the model grant');
    idp.state.refuseRenewalOf = '';
    const authorization = new URL(url);
    assert.deepEqual(authorization.searchParams.getAll('resource'), [modelResource]);
    const result = await browse(url, idp);
    assert.equal(result.status, 200);
    await toast('模型授权账号与当前 Zuro 账号不一致，已拒绝；原网络连接未改变，请使用相同账号重试');
    assert.ok(await page.isVisible('#page-home.active'));
  });
});
