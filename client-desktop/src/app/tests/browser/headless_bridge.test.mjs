// The desktop client on the headless shell, driven by Debian's Chromium: the page is the client's
// embedded interface, which reads the platform the shell reports; the interface's own bridge
// module (bundled from its sources into the served page) calls the client's commands, meets the
// plugin permission set and the opener's address check, and receives the event that a second
// launch's deep link raises.
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, CLIENT, HARNESS, startClient, waitFor } from './client_process.mjs';
import { recordingBrowser, stopChild } from '../../../../../testkit/sandbox/sandbox.mjs';

test('the interface on the headless shell: platform, commands, permissions, opener and events', {
  skip: !CLIENT || !HARNESS || !existsSync(CHROMIUM) ? 'client, harness or Chromium missing' : false,
  timeout: 90000,
}, async () => {
  const { openBrowser, bundleInterfaceModules } = await import(HARNESS);
  const bridgeModules = await bundleInterfaceModules(['src/bridge/native_bridge.ts', 'src/bridge/os_info.ts'], '__interfaceBridge');
  const root = mkdtempSync(join(tmpdir(), 'corvane-headless-'));
  mkdirSync(join(root, 'Roaming'));
  mkdirSync(join(root, 'Local'));
  // The default browser of the simulated machine notes every address it is asked to open.
  const { opened } = recordingBrowser(root);
  const first = startClient(root, 'first');
  let browser;
  try {
    const endpoint = await waitFor(() => existsSync(first.endpointFile) && JSON.parse(readFileSync(first.endpointFile, 'utf8')), 'the client');
    browser = await openBrowser({ port: endpoint.port, fakeBridge: false });
    const { page } = browser;
    await page.goto(endpoint.url);
    await page.waitForLoadState('load');
    assert.equal(new URL(page.url()).host, `corvane.localhost:${endpoint.port}`);

    // The served page is the interface: its document, rendered login page and stylesheet.
    assert.equal(await page.title(), 'CV Lumaro');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    await page.waitForSelector('#page-login.active', { timeout: 15000 });
    assert.ok(browser.served.some((r) => /^\/assets\/index-[\w-]{8}\.css$/.test(r.path) && r.status === 200));
    // The interface's own start-up read the platform through the bridge from the os plugin.
    await page.waitForSelector('html[data-platform="windows"]', { timeout: 15000 });

    // The interface's bridge module, on the page's own origin and token.
    await page.evaluate(bridgeModules);
    const invoke = (cmd, args = {}) =>
      page.evaluate(
        ([c, a]) => window.__interfaceBridge.invoke(c, a).then((value) => ({ value }), (error) => ({ error: String(error) })),
        [cmd, args],
      );
    assert.deepEqual(await invoke('take_pending_store_launch'), { value: false });
    assert.deepEqual(await page.evaluate(() => window.__interfaceBridge.readShellPlatform()), 'windows');

    // A plugin command outside the permission set is refused before anything runs.
    assert.deepEqual(await invoke('plugin:window|set_size', { value: { Logical: { width: 10, height: 10 } } }), {
      error: "command `plugin:window|set_size` is not allowed by the application's permissions",
    });
    // The opener refuses what its address check refuses and opens what it allows.
    for (const url of ['file:///C:/Windows/System32/calc.exe', 'ms-settings:network', 'javascript:alert(1)']) {
      assert.deepEqual(await invoke('plugin:opener|open_url', { url }), {
        error: "the address is not allowed by the opener's address check",
      }, url);
    }
    assert.deepEqual(await invoke('plugin:opener|open_url', { url: 'https://apps.corvane.example/help' }), { value: null });
    const noted = await waitFor(() => opened().length > 0 && opened(), 'the default browser');
    assert.deepEqual(noted, ['https://apps.corvane.example/help']);

    // An event reaches a listener of the interface's bridge.
    await page.evaluate(async () => {
      window.__events = [];
      // Every text the interface's single toast shows.
      window.__toasts = [];
      new MutationObserver(() => {
        const text = document.getElementById('toast')?.textContent;
        if (text && window.__toasts.at(-1) !== text) window.__toasts.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      await window.__interfaceBridge.listen('app://store-launch-requested', (event) => window.__events.push(event));
    });
    const second = startClient(root, 'second', ['corvane-link://open/store']);
    assert.equal(await second.exited, 0);
    const events = await waitFor(async () => {
      const seen = await page.evaluate(() => window.__events);
      return seen.length > 0 && seen;
    }, 'the deep-link event');
    assert.deepEqual(events, [{ event: 'app://store-launch-requested', payload: null }]);
    // The interface took the request itself and, signed out, asks for the sign-in first.
    await waitFor(
      () => page.evaluate(() => window.__toasts.includes('进入应用商店前，请先完成集团账号登录')),
      'the store request taken by the interface',
    );
    assert.deepEqual(await invoke('take_pending_store_launch'), { value: false });
    // The sign-in it starts may already ask the configured identity provider for its
    // configuration; nothing else leaves the machine.
    const outside = (browser.outside ?? []).filter((url) => !url.startsWith('https://auth.corvane.example/oidc/'));
    assert.deepEqual(outside, []);
  } finally {
    if (browser) await browser.close();
    await stopChild(first.child);
    rmSync(root, { recursive: true, force: true });
  }
});
