// The page's command bridge in the browser: the fake native side, the headless shell's WebSocket,
// and failure recording while the native side hangs.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { fakeCalls, openInterface } from './harness.mjs';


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
});
