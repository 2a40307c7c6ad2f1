// Browser test harness: Debian's Chromium driven by playwright-core, the page served from the
// client's own asset table (or the Vite output), every other request refused, and a fake native
// bridge installed before the page's script runs.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const webRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const repoRoot = join(webRoot, '..', '..');

export const ORIGIN_HOST = 'corvane.localhost';
export const VIEWPORT = { width: 400, height: 660 };
export const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
export const SCREENSHOT_DIR = join(webRoot, 'test-results', 'screens');
/** The usage-analytics service of the interface's default product settings. */
export const ANALYTICS_ORIGIN = 'https://analytics.corvane.example';
/** The release service's check, answered "already latest" unless a test's outsideRoute answers it. */
export const RELEASE_CHECK_URL = 'https://provision.corvane.example/api/v1/releases/check';
export const LATEST_RELEASE_POLICY = {
  platform: 'windows',
  arch: 'x64',
  channel: 'stable',
  current_version: '1.0.28',
  latest_version: '1.0.28',
  minimum_supported_version: '1.0.28',
  update_available: false,
  update_required: false,
  download_url: '',
  sha256: '',
  release_notes_url: '',
  published_at: '2026-01-01T00:00:00Z',
};

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The page host goes to the loopback server; nothing else resolves, so a request that escaped
// the interception could not leave the machine either.
const HOST_RULES = `--host-resolver-rules=MAP ${ORIGIN_HOST} 127.0.0.1, MAP * ~NOTFOUND`;

/** The C++ build's asset server tool (the client's embedded table on libs/net), when built. */
export function nativeAssetServerTool() {
  const candidates = [
    process.env.CORVANE_WEB_ASSET_SERVER,
    join(repoRoot, 'build', 'default', 'bin', 'corvane_web_asset_server'),
    join(repoRoot, 'build', 'asan', 'bin', 'corvane_web_asset_server'),
  ].filter(Boolean);
  return candidates.find((path) => existsSync(path)) ?? null;
}

/** Starts the asset server tool; resolves with its port and a stop function. */
export function startAssetServer(tool) {
  return new Promise((resolve, reject) => {
    const child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    let output = '';
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error('asset server did not start within 10 s'));
    }, 10_000);
    child.on('error', reject);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /^http:\/\/127\.0\.0\.1:(\d+)\n/.exec(output);
      if (!match) return;
      clearTimeout(timer);
      const stop = () =>
        new Promise((done) => {
          child.once('exit', done);
          child.stdin.end();
          setTimeout(() => child.kill(), 5_000).unref();
        });
      resolve({ port: Number(match[1]), stop });
    });
  });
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
    // The native side always reports its platform; a test may answer otherwise. By default the
    // machine is signed out, with no tunnel and no stored sign-in.
    answers: {
      'plugin:os|platform': { value: 'windows' },
      'plugin:app|version': { value: '1.0.28' },
      logout_in_progress: { value: false },
      get_vpn_state: { value: { status: 'Disconnected' } },
      is_authenticated: { error: 'Not authenticated - please log in first' },
      get_auth_generation: { value: 0 },
      primary_login_storage: { value: null },
      // No deep link is pending.
      take_pending_store_launch: { value: false },
      take_pending_harness_setup: { value: false },
      ...(answers ?? {}),
    },
    // A test may set `handle(call)` to answer from its own state; undefined falls back to `answers`.
    handle: null,
    postMessage(text) {
      const message = JSON.parse(text);
      const call = { id: message.id, cmd: message.cmd, args: message.args };
      this.calls.push(call);
      const handled = typeof this.handle === 'function' ? this.handle(call) : undefined;
      const answer = handled ?? this.answers[message.cmd] ?? { error: `FAKE_COMMAND_NOT_SCRIPTED: ${message.cmd}` };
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
 * Opens a browser on the page origin http://corvane.localhost:<port>. With `port`, requests to
 * the origin go to the asset server listening there; with `assets` (a path → response function)
 * they are answered in the browser. Every other request is refused and listed in `outside`.
 * Options: fakeBridge (false to leave it out), answers (command → {value}|{error}|{defer:true}),
 * clock (a Date for a fixed, manually advanced clock), viewport, outsideRoute (async (route, url)
 * → true when it answered the request itself). Requests to the analytics service are answered
 * and kept in `analytics` ({ url, body }) instead; release checks that outsideRoute leaves are
 * answered with LATEST_RELEASE_POLICY after `releaseAnswerDelayMs` and kept in `releaseChecks`.
 */
export async function openBrowser({ port, assets, fakeBridge = true, answers = {}, clock, viewport = VIEWPORT, outsideRoute, releaseAnswerDelayMs = 0 } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'corvane-web-'));
  // What the browser process itself wrote last, and when it went away before the test closed it:
  // a page that is gone says only that it is closed, and these say why.
  const browserLog = [];
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, HOST_RULES],
    viewport,
    serviceWorkers: 'block',
    logger: {
      isEnabled: (name) => name === 'browser',
      log: (name, severity, message) => {
        browserLog.push(`${new Date().toISOString()} ${message}`);
        if (browserLog.length > 40) browserLog.shift();
      },
    },
  });
  let closing = false;
  context.on('close', () => {
    if (!closing) browserLog.push(`${new Date().toISOString()} the browser went away before the test closed it`);
  });
  const origin = `http://${ORIGIN_HOST}:${port ?? 4711}`;
  const served = [];
  const outside = [];
  const analytics = [];
  const releaseChecks = [];
  context.on('response', (response) => {
    const url = new URL(response.url());
    if (url.origin !== origin) return;
    served.push({ path: url.pathname, status: response.status(), contentType: response.headers()['content-type'] });
  });
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === ANALYTICS_ORIGIN) {
      analytics.push({ url, body: route.request().postDataBuffer() });
      await route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: '{"status":1}' });
      return;
    }
    if (url.origin !== origin) {
      // A test may stand in for an outside service (an identity provider) for some addresses.
      if (outsideRoute && (await outsideRoute(route, url))) return;
      if (`${url.origin}${url.pathname}` === RELEASE_CHECK_URL) {
        releaseChecks.push(url);
        if (releaseAnswerDelayMs > 0) await new Promise((resolve) => setTimeout(resolve, releaseAnswerDelayMs));
        // A late answer may find its page already closed.
        await route
          .fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify(LATEST_RELEASE_POLICY) })
          .catch((error) => {
            if (releaseAnswerDelayMs === 0) throw error;
          });
        return;
      }
      outside.push(url.href);
      await route.abort('blockedbyclient');
      return;
    }
    if (port) {
      await route.continue();
      return;
    }
    const response = assets(url.pathname + url.search);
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
    closing = true;
    await context.close();
    rmSync(userDataDir, { recursive: true, force: true });
  };
  return { origin, context, page, served, outside, analytics, releaseChecks, consoleMessages, browserLog, close };
}

/**
 * The interface's own modules (TypeScript sources, relative to client-desktop/web) bundled into
 * one script for `page.evaluate`: it sets `window[globalName]` to their exports, so a test drives
 * the interface's code in a served page rather than a stand-in of its own.
 */
export async function bundleInterfaceModules(relativePaths, globalName) {
  const { rolldown } = await import('rolldown');
  const folder = mkdtempSync(join(tmpdir(), 'corvane-bundle-'));
  const entry = join(folder, 'entry.ts');
  writeFileSync(entry, relativePaths.map((path) => `export * from ${JSON.stringify(join(webRoot, path))};\n`).join(''));
  // The build settings the sources read through import.meta.env keep their built-in defaults.
  const bundle = await rolldown({ input: entry, platform: 'browser', logLevel: 'silent', transform: { define: { 'import.meta.env': '{}' } } });
  try {
    const { output } = await bundle.generate({ format: 'iife', name: globalName });
    return `${output[0].code}\nwindow.${globalName} = ${globalName};`;
  } finally {
    await bundle.close();
    rmSync(folder, { recursive: true, force: true });
  }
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

/**
 * Opens the interface in a browser: from the C++ asset server (the client's embedded table
 * served by libs/net) when it has been built, else from the Vite output.
 */
export async function openInterface(options = {}) {
  const tool = nativeAssetServerTool();
  if (!tool) {
    const browser = await openBrowser({ ...options, assets: distAssets() });
    return { ...browser, native: false };
  }
  const server = await startAssetServer(tool);
  const browser = await openBrowser({ ...options, port: server.port });
  return {
    ...browser,
    native: true,
    close: async () => {
      await browser.close();
      await server.stop();
    },
  };
}
