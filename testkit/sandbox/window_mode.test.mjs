// `scripts/run` with a display set, as a person starts it: the sandbox's build, then the real
// client's GTK window on a virtual display (xvfb-run, with a session bus of its own), all inside a
// namespace of the test's own (so that a sandbox a person runs on this machine is not disturbed).
// A person's steps: the sign-in button clicked in the window, the address the launcher prints
// opened in a browser and signed in at the sandbox's provider, and the bootstrap to a connected
// tunnel, until the window shows the connected home page: read from the window's accessibility
// tree (AT-SPI, what a screen reader would say; window_text.py). The window is then photographed
// from the display's frame buffer (artifacts/window-mode.png in the test's build folder) and the
// picture's size checked.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync, crc32 } from 'node:zlib';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  REPO_ROOT,
  SystemBrowser,
  findFile,
  namespacesAvailable,
  runTestFileInNamespace,
  sandboxSettings,
  stopChild,
  waitFor,
} from './sandbox.mjs';

const HARNESS = process.env.CORVANE_WEB_HARNESS;
const WORK = process.env.CORVANE_SANDBOX_TEST_DIR;
const INSIDE = process.env.CORVANE_WINDOW_MODE_NAMESPACE;
const FRAME_BUFFER_DIR = process.env.CORVANE_WINDOW_MODE_FRAME_BUFFER;
// The main window's size (the client's window specification).
const WINDOW = { width: 400, height: 660 };
const TOOLS = ['/usr/bin/xvfb-run', '/usr/bin/dbus-run-session', '/usr/bin/xdotool', '/usr/libexec/at-spi-bus-launcher'];
// scripts/run builds the sandbox's programs first (from the compiler cache after a build).
const START_LIMIT_MS = 240_000;
// From the tunnel's start to the connected home page in the window.
const CONNECTED_LIMIT_MS = 60_000;
// What the home page shows once connected, by element: its heading and the hub button. The same
// rendering of the connected state writes "端到端加密保护中" into the status line, which WebKitGTK
// leaves out of the accessibility tree (a row of plain spans).
const CONNECTED_PAGE = { 'home-welcome': '已接入集团安全网络', 'btn-hub-connect': '已连接' };
const WINDOW_TEXT = join(REPO_ROOT, 'testkit', 'sandbox', 'window_text.py');
// Debian's Python, which has the accessibility bindings (python3-gi, gir1.2-atspi-2.0).
const PYTHON = '/usr/bin/python3';

function accessibilityReadable() {
  const probe = spawnSync(PYTHON, ['-c', 'import gi; gi.require_version("Atspi", "2.0")'], { timeout: 20_000 });
  return probe.status === 0;
}

const missing = !HARNESS || !WORK
  ? 'harness missing'
  : (TOOLS.find((tool) => !existsSync(tool)) || !accessibilityReadable()) &&
    'xvfb-run, dbus-run-session, xdotool or the accessibility bus and its Python bindings missing';

/** Runs a display tool to its end (bounded); its standard output. */
function tool(program, args, ms = 20_000) {
  const done = spawnSync(program, args, { encoding: 'utf8', timeout: ms });
  if (done.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${done.stderr || done.error || done.status}`);
  return done.stdout;
}

/** The display's frame buffer (an XWD file that Xvfb keeps current) cut to `area`, as RGB rows. */
function readFrameBuffer(file, area) {
  const data = readFileSync(file);
  const field = (index) => data.readUInt32BE(index * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, colours] = [0, 4, 5, 7, 11, 12, 19].map(field);
  assert.equal(bitsPerPixel, 32, 'a 24-bit display');
  assert.ok(area.x + area.width <= width && area.y + area.height <= height, 'the window lies on the display');
  const pixels = headerSize + colours * 12;
  const rows = [];
  for (let y = area.y; y < area.y + area.height; y++) {
    const row = Buffer.alloc(1 + area.width * 3);
    for (let x = 0; x < area.width; x++) {
      const at = pixels + y * bytesPerLine + (area.x + x) * 4;
      const value = byteOrder === 0 ? data.readUInt32LE(at) : data.readUInt32BE(at);
      row[1 + x * 3] = (value >> 16) & 0xff;
      row[2 + x * 3] = (value >> 8) & 0xff;
      row[3 + x * 3] = value & 0xff;
    }
    rows.push(row);
  }
  return rows;
}

/** A PNG file of RGB rows (each starting with its filter byte, 0). */
function png(width, height, rows) {
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, 'ascii');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** What the window named `name` shows: its texts, and its page's elements with an id, each with its text. */
function windowTexts(name) {
  const read = spawnSync(PYTHON, [WINDOW_TEXT, name], { encoding: 'utf8', timeout: 20_000 });
  if (read.status !== 0) throw new Error(`window_text.py: ${read.stderr || read.error || read.status}`);
  return JSON.parse(read.stdout);
}

/** The window's picture (written to the test's artifacts as `name`): its area, rows and PNG. */
function photograph(window, name) {
  const geometry = Object.fromEntries(
    tool('/usr/bin/xdotool', ['getwindowgeometry', '--shell', window])
      .trim()
      .split('\n')
      .map((line) => line.split('=')),
  );
  const area = { x: Number(geometry.X), y: Number(geometry.Y), width: Number(geometry.WIDTH), height: Number(geometry.HEIGHT) };
  const rows = readFrameBuffer(join(FRAME_BUFFER_DIR, 'Xvfb_screen0'), area);
  const picture = png(area.width, area.height, rows);
  const artifacts = join(WORK, 'artifacts');
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), picture);
  return { area, rows, picture };
}

if (!INSIDE) {
  test('scripts/run in window mode, on a virtual display in namespaces of its own', { skip: missing || (!namespacesAvailable() && 'no user and network namespaces'), timeout: 420_000 }, async () => {
    const frameBuffer = mkdtempSync(join(WORK, 'frame-buffer-'));
    // The session's runtime folder, where its accessibility bus puts its socket: the test's own,
    // not the one every session of this account without such a folder shares.
    const runtime = mkdtempSync(join(tmpdir(), 'corvane-window-mode-'));
    chmodSync(runtime, 0o700);
    try {
      const { code, output } = await runTestFileInNamespace(fileURLToPath(import.meta.url), 'CORVANE_WINDOW_MODE_NAMESPACE', 'window-mode', 400_000, {
        // xvfb-run waits for the display's signal, which the first process of a namespace does not
        // get: a shell stays that process.
        wrapper: ['/bin/sh', '-c', '"$@"; exit $?', 'sh', '/usr/bin/xvfb-run', '-a', '-s', `-screen 0 1024x768x24 -fbdir ${frameBuffer}`, '/usr/bin/dbus-run-session', '--'],
        env: { CORVANE_WINDOW_MODE_FRAME_BUFFER: frameBuffer, XDG_RUNTIME_DIR: runtime },
      });
      process.stdout.write(output);
      assert.equal(code, 0, 'the window mode failed (output above)');
    } finally {
      rmSync(frameBuffer, { recursive: true, force: true });
      rmSync(runtime, { recursive: true, force: true });
    }
  });
} else {
  test('window mode: sign in through the printed address, connected; a picture of the window', { timeout: 380_000 }, async (t) => {
    const dir = mkdtempSync(join(WORK, 'window-mode-'));
    for (const name of ['window-mode.png', 'window-mode-failed.png']) rmSync(join(WORK, 'artifacts', name), { force: true });
    const sandboxDir = join(dir, 'sandbox');
    const settings = sandboxSettings();
    let launcher;
    let console = '';
    t.after(async () => {
      // Ctrl+C, as a person stops it.
      if (launcher) await stopChild(launcher, 'SIGINT', 30_000);
      rmSync(dir, { recursive: true, force: true });
    });
    // Where the sign-in button sits in a window of this size: the interface measured in Chromium,
    // as a fresh machine shows it (the helper not installed yet, so the install banner above it).
    const { openInterface } = await import(HARNESS);
    const measuring = await openInterface({ viewport: WINDOW, answers: { is_helper_installed: { value: false } } });
    let button;
    try {
      await measuring.page.goto(`${measuring.origin}/`);
      await measuring.page.waitForSelector('#install-banner.visible');
      button = await measuring.page.locator('#btn-login').boundingBox();
    } finally {
      await measuring.close();
    }

    launcher = spawn(join(REPO_ROOT, 'scripts', 'run'), ['--dir', sandboxDir], {
      cwd: REPO_ROOT,
      env: { ...process.env, GDK_BACKEND: 'x11', WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    launcher.stdout.on('data', (chunk) => (console += chunk));
    launcher.stderr.on('data', (chunk) => (console += chunk));
    const fail = (error) => {
      // The lines that say what went wrong first (a build's compiler message sits far above the
      // end of its output), then the end of the output.
      const causes = console.split('\n').filter((line) => /error|FAILED|fatal|No space|Killed/i.test(line));
      throw new Error(`${error.message}\nlauncher, lines naming an error:\n${causes.slice(0, 40).join('\n')}\nlauncher, the end:\n${console.slice(-4000)}`);
    };
    await waitFor(
      () => {
        if (launcher.exitCode !== null) throw new Error(`scripts/run ended with ${launcher.exitCode}`);
        return console.includes('Corvane Zuro sandbox is running');
      },
      'the sandbox',
      START_LIMIT_MS,
    ).catch(fail);
    assert.match(console, /Interface: the desktop client window/);
    // scripts/run built the client with the sandbox's own update key, and the update is offered.
    assert.match(console, /Desktop update 1\.0\.31 \(signed with the build's own key/);
    assert.doesNotMatch(console, /No update signing key|will refuse the update package/);
    const window = await waitFor(
      () => {
        const found = spawnSync('/usr/bin/xdotool', ['search', '--onlyvisible', '--name', 'Corvane'], { encoding: 'utf8', timeout: 5_000 });
        return found.status === 0 && found.stdout.trim().split('\n')[0];
      },
      'the client window',
      60_000,
    ).catch(fail);
    // The person clicks the sign-in button until the launcher prints an address to open (the page
    // may still be loading at the first click). A failure leaves a picture of the window.
    const printed = () => /Open in a browser on this machine \(asked by the sandbox\):\n\s+(\S+)/.exec(console)?.[1];
    const address = await waitFor(
      async () => {
        tool('/usr/bin/xdotool', ['mousemove', '--window', window, String(Math.round(button.x + button.width / 2)), String(Math.round(button.y + button.height / 2)), 'click', '1']);
        await new Promise((done) => setTimeout(done, 1_000));
        return printed();
      },
      'the printed sign-in address',
      60_000,
    ).catch((error) => {
      photograph(window, 'window-mode-failed.png');
      fail(error);
    });
    // The browser on this machine: the provider's port is carried to this loopback.
    const providerOrigin = `http://localhost:${settings.identity_provider_port}`;
    assert.equal(new URL(address).origin, providerOrigin);
    assert.ok(readFileSync(join(sandboxDir, 'opened.txt'), 'utf8').includes(address), 'the address is noted in the file the launcher names');
    const browser = new SystemBrowser(providerOrigin, providerOrigin);
    const login = await browser.follow(address);
    const signedIn = await browser.submit(login.form, settings.account, process.env.CORVANE_SANDBOX_PASSWORD || settings.password);
    assert.match(signedIn.body, /登录请求已安全返回客户端/);

    // The bootstrap: the device enrolled and the tunnel running.
    const machine = join(sandboxDir, 'machine');
    await waitFor(() => findFile(machine, 'ziti-identity.dpapi'), 'the enrolled identity', 90_000).catch(fail);
    const tunnelRuns = (folder) =>
      readdirSync(folder, { withFileTypes: true }).reduce((count, entry) => {
        if (!entry.isDirectory()) return count;
        const path = join(folder, entry.name);
        if (entry.name === 'runs' && folder.endsWith('.corvane-fake-tunnel')) return count + readdirSync(path).length;
        return count + tunnelRuns(path);
      }, 0);
    await waitFor(() => tunnelRuns(machine) > 0, 'the tunnel running', 90_000).catch(fail);
    // The window shows the connected home page, as the window's accessibility tree has it (pages
    // that are not open are not in it).
    const windowName = tool('/usr/bin/xdotool', ['getwindowname', window]).trim();
    let shown = {};
    await waitFor(
      async () => {
        shown = windowTexts(windowName);
        if (Object.entries(CONNECTED_PAGE).every(([id, text]) => shown.ids[id] === text)) return true;
        await new Promise((done) => setTimeout(done, 250));
        return false;
      },
      'the window to show the connected home page',
      CONNECTED_LIMIT_MS,
    ).catch((error) => {
      photograph(window, 'window-mode-failed.png');
      fail(new Error(`${error.message}; the window's page showed ${JSON.stringify(shown)}`));
    });

    // The picture of the window, from the display's frame buffer.
    const { area, rows, picture } = photograph(window, 'window-mode.png');
    assert.deepEqual({ width: area.width, height: area.height }, WINDOW);
    assert.equal(picture.readUInt32BE(16), WINDOW.width);
    assert.equal(picture.readUInt32BE(20), WINDOW.height);
    // A painted page, not an empty window: many distinct colours.
    const colours = new Set();
    for (const row of rows) for (let i = 1; i < row.length; i += 3) colours.add(row.readUIntBE(i, 3));
    assert.ok(colours.size > 50, `only ${colours.size} colours in the window`);
  });
}
