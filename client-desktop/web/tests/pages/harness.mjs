// Browser test harness: Debian's Chromium driven by playwright-core, the page served from the
// client's own asset table (or the Vite output), every other request refused, and a fake native
// bridge installed before the page's script runs.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const webRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const repoRoot = join(webRoot, '..', '..');

export const ORIGIN = 'http://corvane.localhost:4711';
export const VIEWPORT = { width: 400, height: 660 };
export const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
export const SCREENSHOT_DIR = join(webRoot, 'test-results', 'screens');

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Nothing resolves: a request that escaped the interception could not leave the machine.
  '--host-resolver-rules=MAP * ~NOTFOUND',
];

/** The asset probe of the C++ build (the client's embedded table), when it has been built. */
export function nativeAssetProbe() {
  const candidates = [
    process.env.CORVANE_WEB_ASSET_PROBE,
    join(repoRoot, 'build', 'default', 'bin', 'corvane_web_asset_probe'),
    join(repoRoot, 'build', 'asan', 'bin', 'corvane_web_asset_probe'),
  ].filter(Boolean);
  return candidates.find((path) => existsSync(path)) ?? null;
}

/** Answers a request path from the client's embedded asset table, through the probe tool. */
export function nativeAssets(probe) {
  return (path) => {
    const result = spawnSync(probe, [path], { maxBuffer: 64 * 1024 * 1024 });
    if (result.status !== 0) throw new Error(`asset probe failed for ${path}: ${result.stderr}`);
    const newline = result.stdout.indexOf(0x0a);
    const head = JSON.parse(result.stdout.subarray(0, newline).toString('utf8'));
    const body = result.stdout.subarray(newline + 1);
    if (body.length !== head.length) throw new Error(`asset probe body length mismatch for ${path}`);
    return { status: head.status, contentType: head.contentType, headers: Object.fromEntries(head.headers), body };
  };
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.lottie': 'application/zip',
  '.json': 'application/json',
};

/** Answers a request path from a Vite output folder (for runs without the C++ build). */
export function distAssets(distDir = join(webRoot, 'dist')) {
  return (path) => {
    const relative = normalize(path === '/' ? '/index.html' : path).replace(/^\/+/, '');
    const file = join(distDir, relative);
    if (!file.startsWith(distDir) || !existsSync(file) || !statSync(file).isFile()) {
      return { status: 404, contentType: 'text/plain', headers: {}, body: Buffer.from('Not Found') };
    }
    return { status: 200, contentType: CONTENT_TYPES[extname(file)] ?? 'application/octet-stream', headers: {}, body: readFileSync(file) };
  };
}

/** Runs in the page before its own script: the scriptable native side. */
function installFakeBridge(answers) {
  const bridge = {
    calls: [],
    deferred: [],
    answers: answers ?? {},
    postMessage(text) {
      const message = JSON.parse(text);
      const call = { id: message.id, cmd: message.cmd, args: message.args };
      this.calls.push(call);
      const answer = this.answers[message.cmd] ?? { error: `FAKE_COMMAND_NOT_SCRIPTED: ${message.cmd}` };
      if (answer.defer) {
        this.deferred.push(call);
        return;
      }
      this.reply(call.id, answer);
    },
    reply(id, answer) {
      const message =
        'error' in answer
          ? { type: 'result', id, ok: false, error: answer.error }
          : { type: 'result', id, ok: true, value: answer.value ?? null };
      queueMicrotask(() => window.__corvaneBridge?.receive(JSON.stringify(message)));
    },
    settle(cmd, answer) {
      const index = this.deferred.findIndex((call) => call.cmd === cmd);
      if (index < 0) return false;
      const [call] = this.deferred.splice(index, 1);
      this.reply(call.id, answer);
      return true;
    },
    emit(event, payload) {
      window.__corvaneBridge?.receive(JSON.stringify({ type: 'event', event, payload }));
    },
  };
  Object.defineProperty(window, '__corvaneFakeBridge', { value: bridge, configurable: false, writable: false });
}

/**
 * Opens a browser whose every request goes to `assets` for the page origin and is refused
 * elsewhere. Options: fakeBridge (false to leave it out), answers (command → {value}|{error}|
 * {defer:true}), clock (a Date for a fixed, manually advanced clock), viewport.
 */
export async function openBrowser({ assets, fakeBridge = true, answers = {}, clock, viewport = VIEWPORT } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'corvane-web-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport,
    serviceWorkers: 'block',
  });
  const served = [];
  const outside = [];
  const origin = new URL(ORIGIN);
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.host !== origin.host || url.protocol !== origin.protocol) {
      outside.push(url.href);
      await route.abort('blockedbyclient');
      return;
    }
    const response = assets(url.pathname + url.search);
    served.push({ path: url.pathname, status: response.status, contentType: response.contentType });
    await route.fulfill({
      status: response.status,
      headers: { ...response.headers, 'Content-Type': response.contentType },
      body: response.body,
    });
  });
  if (fakeBridge) await context.addInitScript(installFakeBridge, answers);
  const page = context.pages()[0] ?? (await context.newPage());
  if (clock) await page.clock.install({ time: clock });
  const consoleMessages = [];
  page.on('console', (message) => consoleMessages.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => consoleMessages.push({ type: 'pageerror', text: String(error) }));
  const close = async () => {
    await context.close();
    rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, page, served, outside, consoleMessages, close };
}

/** The calls the page made to the fake native side. */
export function fakeCalls(page, cmd) {
  return page.evaluate((name) => window.__corvaneFakeBridge.calls.filter((call) => !name || call.cmd === name), cmd);
}

/** Shows a page the way a user gets there: through the bottom navigation and the profile links. */
export async function navigateTo(page, pageId) {
  const showNav = () => page.evaluate(() => document.getElementById('bottom-nav').classList.remove('hidden'));
  const viaNav = async (target) => {
    await showNav();
    await page.click(`.nav-item[data-page="${target}"]`);
  };
  switch (pageId) {
    case 'login':
      return;
    case 'home':
    case 'apps':
    case 'profile':
      return viaNav(pageId);
    case 'settings':
      await viaNav('profile');
      return page.click('#btn-profile-settings');
    case 'llm':
      await viaNav('profile');
      return page.click('#btn-profile-llm');
    case 'devices':
      await viaNav('profile');
      return page.click('#btn-profile-devices');
    default:
      throw new Error(`unknown page ${pageId}`);
  }
}
