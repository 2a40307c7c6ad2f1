// The desktop client on the headless shell, driven by Debian's Chromium: the page is served
// from the client's embedded interface, calls a command over the bridge and receives the event
// that a second launch's deep link raises.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const CLIENT = process.env.CORVANE_CLIENT;
const HARNESS = process.env.CORVANE_WEB_HARNESS;
const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';

function startClient(root, name, args = []) {
  const endpointFile = join(root, `${name}.json`);
  const child = spawn(CLIENT, args, {
    env: {
      ...process.env,
      CORVANE_SHELL: 'headless',
      CORVANE_HEADLESS_ENDPOINT_FILE: endpointFile,
      CORVANE_MACHINE_ROOT: join(root, 'machine'),
      CORVANE_PIPE_NAMESPACE: `browser-${process.pid}`,
      APPDATA: join(root, 'Roaming'),
      LOCALAPPDATA: join(root, 'Local'),
      NO_COLOR: '1',
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, endpointFile, exited };
}

async function waitFor(check, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('the headless shell serves the interface and carries a command and an event', {
  skip: !CLIENT || !HARNESS || !existsSync(CHROMIUM) ? 'client, harness or Chromium missing' : false,
  timeout: 90000,
}, async () => {
  const { openBrowser } = await import(HARNESS);
  const root = mkdtempSync(join(tmpdir(), 'corvane-headless-'));
  mkdirSync(join(root, 'Roaming'));
  mkdirSync(join(root, 'Local'));
  const first = startClient(root, 'first');
  let browser;
  try {
    const endpoint = await waitFor(() => existsSync(first.endpointFile) && JSON.parse(readFileSync(first.endpointFile, 'utf8')), 'the client');
    browser = await openBrowser({ port: endpoint.port, fakeBridge: false });
    const { page } = browser;
    await page.goto(endpoint.url);
    await page.waitForLoadState('load');
    assert.equal(new URL(page.url()).host, `corvane.localhost:${endpoint.port}`);
    assert.ok((await page.content()).length > 100, 'the interface was served');

    // A bridge client in the page, on the page's own origin and token.
    await page.evaluate(async () => {
      const token = new URLSearchParams(location.hash.slice(1)).get('bridge-token');
      const socket = new WebSocket(`ws://${location.host}/__bridge?token=${token}`);
      window.__probe = { socket, events: [], replies: new Map() };
      socket.onmessage = (m) => {
        const message = JSON.parse(m.data);
        if (message.type === 'event') window.__probe.events.push(message);
        else window.__probe.replies.set(message.id, message);
      };
      await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
    });
    const call = async (id, cmd) => {
      await page.evaluate(([i, c]) => window.__probe.socket.send(JSON.stringify({ type: 'invoke', id: i, cmd: c, args: {} })), [id, cmd]);
      return waitFor(() => page.evaluate((i) => window.__probe.replies.get(i) ?? null, id), `reply ${id}`);
    };
    assert.deepEqual(await call(1, 'take_pending_store_launch'), { type: 'result', id: 1, ok: true, value: false });

    const second = startClient(root, 'second', ['corvane-link://open/store']);
    assert.equal(await second.exited, 0);
    const events = await waitFor(async () => {
      const seen = await page.evaluate(() => window.__probe.events);
      return seen.length > 0 && seen;
    }, 'the deep-link event');
    assert.deepEqual(events, [{ type: 'event', event: 'app://store-launch-requested', payload: null }]);
    assert.deepEqual(await call(2, 'take_pending_store_launch'), { type: 'result', id: 2, ok: true, value: true });
    assert.deepEqual(browser.outside ?? [], []);
  } finally {
    if (browser) await browser.close();
    first.child.kill('SIGTERM');
    await first.exited;
    rmSync(root, { recursive: true, force: true });
  }
});
