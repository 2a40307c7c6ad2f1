// The page's command bridge in the browser: the fake native side, the headless shell's WebSocket,
// failure recording while the native side hangs, and an open page whose client was replaced by a
// new start of the real client on the same address.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { fakeCalls, openBrowser, openInterface } from './harness.mjs';
import { startClient } from '../../../src/app/tests/browser/client_process.mjs';
import { stopChild, waitFor } from '../../../../testkit/sandbox/sandbox.mjs';

const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..');
// The desktop client of the C++ build, on its headless shell.
const CLIENT = [process.env.CORVANE_CLIENT, join(repoRoot, 'build', 'default', 'bin', 'corvane_vpn_client')].find(
  (path) => path && existsSync(path),
);


/** Makes the page throw from inside an event handler, as a faulty control would. */
function throwFromHandler(page, message) {
  return page.evaluate((text) => {
    const button = document.createElement('button');
    button.addEventListener('click', () => {
      throw new Error(text);
    });
    button.click();
  }, message);
}

describe('command bridge in the browser', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  test('an uncaught error in a handler is recorded once through the fake native side', async () => {
    const browser = await openInterface({ answers: { record_client_failure: { value: null } } });
    browsers.push(browser);
    const { page } = browser;
    await page.goto(`${browser.origin}/`);
    await page.waitForSelector('#page-login.active');
    await throwFromHandler(page, 'boom access_token=abc');
    await throwFromHandler(page, 'boom access_token=abc');
    await page.waitForFunction(() => window.__corvaneFakeBridge.calls.length > 0);
    const calls = await fakeCalls(page, 'record_client_failure');
    assert.equal(calls.length, 1);
    assert.equal(calls[0].args.category, 'webview-runtime-error');
    assert.match(calls[0].args.detail, /^boom access_token=\[redacted\] at \d+:\d+$/);
  });

  test('40 failures while record_client_failure hangs: two writes, then the circuit opens', async () => {
    const browser = await openInterface({
      answers: { record_client_failure: { defer: true } },
      clock: new Date('2026-01-05T09:00:00Z'),
    });
    browsers.push(browser);
    const { page, consoleMessages } = browser;
    await page.goto(`${browser.origin}/`);
    await page.waitForSelector('#page-login.active');
    for (let i = 0; i < 40; i++) await throwFromHandler(page, `failure ${i}`);
    assert.equal((await fakeCalls(page, 'record_client_failure')).length, 1);
    await page.clock.runFor(3000);
    assert.equal((await fakeCalls(page, 'record_client_failure')).length, 2);
    await page.clock.runFor(3000);
    assert.equal((await fakeCalls(page, 'record_client_failure')).length, 2);
    const warnings = consoleMessages.filter((m) => m.text.startsWith('[support] unable to persist client failure'));
    assert.deepEqual(
      warnings.map((m) => m.text),
      [
        '[support] unable to persist client failure diagnostic persistence timed out after 3000ms',
        '[support] unable to persist client failure diagnostic persistence timed out after 3000ms',
        '[support] unable to persist client failure diagnostic persistence circuit open; 38 record(s) suppressed',
      ],
    );
  });

  test('without a native host the page speaks to the headless shell over its WebSocket', async () => {
    const browser = await openInterface({ fakeBridge: false });
    browsers.push(browser);
    const { page } = browser;
    const received = [];
    const sockets = [];
    await page.routeWebSocket(/\/__bridge\?/, (socket) => {
      sockets.push(socket.url());
      socket.onMessage((text) => {
        const message = JSON.parse(text);
        received.push(message);
        const value = message.cmd === 'plugin:os|platform' ? 'windows' : null;
        socket.send(JSON.stringify({ type: 'result', id: message.id, ok: true, value }));
      });
    });
    await page.goto(`${browser.origin}/#bridge-token=tok%2F1`);
    await page.waitForSelector('#page-login.active');
    await page.waitForSelector('html[data-platform="windows"]');
    await throwFromHandler(page, 'socket boom');
    const records = () => received.filter((message) => message.cmd === 'record_client_failure');
    for (let i = 0; i < 100 && records().length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(sockets, [`${browser.origin.replace('http:', 'ws:')}/__bridge?token=tok%2F1`]);
    // Start-up's own reads come first; the failure record is the page's only write.
    assert.ok(received.some((message) => message.cmd === 'plugin:os|platform'));
    assert.equal(records().length, 1);
    assert.deepEqual(Object.keys(records()[0]), ['type', 'id', 'cmd', 'args']);
    assert.equal(records()[0].type, 'invoke');
    assert.equal(records()[0].args.category, 'webview-runtime-error');
  });

  test('a page whose client was replaced says so and stops: no reconnects, no console errors', { skip: !CLIENT && 'the C++ build has no client', timeout: 90_000 }, async () => {
    const root = mkdtempSync(join(tmpdir(), 'corvane-replaced-'));
    mkdirSync(join(root, 'Roaming'));
    mkdirSync(join(root, 'Local'));
    const clients = [];
    let browser;
    try {
      const first = startClient(root, 'first', [], { program: CLIENT });
      clients.push(first);
      const endpoint = await waitFor(() => existsSync(first.endpointFile) && JSON.parse(readFileSync(first.endpointFile, 'utf8')), 'the first client');
      // The release service answers slowly, so that a check is still on its way while the person
      // comes back to the tab: the page must let it end rather than cut it off.
      browser = await openBrowser({ port: endpoint.port, fakeBridge: false, releaseAnswerDelayMs: 1_500 });
      const { page } = browser;
      const sockets = [];
      // The page's calls to its client that have no answer yet, and when the bridge last spoke.
      const unanswered = new Set();
      let lastFrameAt = Date.now();
      page.on('websocket', (socket) => {
        sockets.push(socket.url());
        const frame = (sent) => ({ payload }) => {
          lastFrameAt = Date.now();
          let message;
          try {
            message = JSON.parse(String(payload));
          } catch {
            return;
          }
          if (sent && message.type === 'invoke') unanswered.add(message.id);
          if (!sent && message.type === 'result') unanswered.delete(message.id);
        };
        socket.on('framesent', frame(true));
        socket.on('framereceived', frame(false));
      });
      const errors = [];
      page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
      page.on('requestfailed', (request) => errors.push(`failed: ${request.url()} ${request.failure()?.errorText}`));
      await page.goto(endpoint.url);
      await page.waitForSelector('#page-login.active', { timeout: 15_000 });
      await page.waitForSelector('html[data-platform="windows"]', { timeout: 15_000 });
      // The person has looked at the page for a while: its start-up has read what it needs from
      // the client (a start-up cut short by the client's exit ends in a reload of its own).
      await waitFor(() => unanswered.size === 0 && Date.now() - lastFrameAt >= 1_000, 'a settled page', 20_000);
      assert.equal(sockets.length, 1);

      // The client ends and another one starts on the same address, as after an update's restart.
      await stopChild(first.child);
      const second = startClient(root, 'second', [], { program: CLIENT, env: { CORVANE_HEADLESS_PORT: String(endpoint.port) } });
      clients.push(second);
      const replacement = await waitFor(() => existsSync(second.endpointFile) && JSON.parse(readFileSync(second.endpointFile, 'utf8')), 'the second client');
      assert.equal(replacement.port, endpoint.port);
      assert.notEqual(replacement.url, endpoint.url);

      // The person comes back to the old tab: its next call meets the new client, which says so.
      const nudge = () =>
        page.evaluate(() => {
          window.dispatchEvent(new Event('focus'));
          document.getElementById('btn-login')?.click();
        });
      await waitFor(async () => {
        if (await page.isVisible('#client-replaced-notice')) return true;
        await nudge();
        return false;
      }, 'the replaced-client notice', 20_000);
      assert.equal(
        await page.textContent('#client-replaced-notice'),
        '客户端已重新启动此页面连接的是之前的客户端，已停止工作。请打开新的客户端界面继续使用。',
      );

      // From then on the page reaches out no more, whatever happens on it, and stays quiet.
      const seenSockets = sockets.length;
      const seenErrors = errors.length;
      for (let i = 0; i < 6; i++) {
        await nudge();
        await page.evaluate(() => window.dispatchEvent(new Event('online')));
        await new Promise((resolve) => setTimeout(resolve, 1_000));
      }
      assert.equal(sockets.length, seenSockets, JSON.stringify(sockets));
      assert.deepEqual(errors.slice(seenErrors), []);
      assert.ok(await page.isVisible('#client-replaced-notice'));
    } finally {
      if (browser) await browser.close();
      for (const client of clients) await stopChild(client.child);
      rmSync(root, { recursive: true, force: true });
    }
  });
});
