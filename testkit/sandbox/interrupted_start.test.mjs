// `scripts/run --headless` stopped with Ctrl+C, as a person does, at moments across its start:
// while it installs and builds, in the launcher's first moments, while the sandbox starts, and once
// it says it runs. Each time the start must end by itself (the launcher never ends the sandbox by
// force), leave no process of its own, nothing in the pipe folders, and a folder the next start
// takes: that start runs to "is running" and is stopped the same way.
//
// The test runs itself again as the first process of a user, network and process namespace of its
// own (runTestFileInNamespace) with a /dev/shm of its own: every process the test sees in /proc
// is one its starts made, and every pipe folder under /dev/shm/corvane-objects one of theirs. The
// start's fixed ports are then its own too.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LAUNCHER_STOP_MS, REPO_ROOT, SANDBOX_FOLDER_MARK, namespacesAvailable, runTestFileInNamespace, waitFor } from './sandbox.mjs';

const WORK = process.env.CORVANE_SANDBOX_TEST_DIR;
const INSIDE = process.env.CORVANE_INTERRUPTED_START_NAMESPACE;
const OBJECTS = '/dev/shm/corvane-objects';
// scripts/run builds the sandbox's programs first (from the compiler cache after a build).
const START_LIMIT_MS = 240_000;
// A start ends by itself within the launcher's own bound; beyond it the launcher ends the
// namespace by force and says so, which fails the test: this limit only bounds the wait.
const END_LIMIT_MS = LAUNCHER_STOP_MS + 15_000;

/** The processes of this namespace other than this one: pid, state and command line. */
function processes() {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const state = /\) (\S)/.exec(readFileSync(`/proc/${name}/stat`, 'latin1'))[1];
      const argv = readFileSync(`/proc/${name}/cmdline`, 'latin1').split('\0').filter(Boolean);
      // An orphan that ended stays a zombie of this process (the namespace's first): not running.
      if (state !== 'Z') found.push({ pid: Number(name), state, cmdline: argv.join(' '), program: basename(argv[0] ?? '') });
    } catch {
      // Ended meanwhile.
    }
  }
  return found;
}

const running = (pattern) => () => processes().some(({ cmdline }) => pattern.test(cmdline));
const runningProgram = (name) => () => processes().some(({ program }) => program === name);

const sandboxStarts = () => processes().some(({ program, cmdline }) => program === 'node' && cmdline.includes(' --inside '));

// The phases of a start in order, each with what shows it in /proc. From the launcher on, each
// lasts to the end of the start.
const PHASES = [
  { name: 'installs', shows: running(/scripts\/bootstrap/) },
  { name: 'configures the build', shows: running(/cmake --preset sandbox/) },
  { name: 'the launcher', shows: running(/sandbox\.mjs --build/) },
  { name: 'the namespace', shows: running(/unshare .*--kill-child/) },
  { name: "the sandbox's first process", shows: sandboxStarts },
  { name: 'the services', shows: runningProgram('corvane_sandbox_services') },
  { name: 'the desktop client', shows: runningProgram('corvane_vpn_client') },
];

/**
 * The first phase from `from` on that shows: one too short for this test to see on a loaded
 * machine gives way to the next, so that the start is still stopped at a moment that near.
 */
function phaseFrom(from) {
  return PHASES.slice(PHASES.findIndex((phase) => phase.name === from)).find((phase) => phase.shows())?.name;
}

// The moments of Ctrl+C: each when its phase (or the next one seen) is first seen.
const MOMENTS = [
  { name: 'while it installs (scripts/bootstrap)', phase: 'installs' },
  { name: 'while it configures the build', phase: 'configures the build' },
  { name: "in the launcher's first moment", phase: 'the launcher' },
  { name: 'as the launcher makes the namespace', phase: 'the namespace' },
  { name: "as the sandbox's first process starts", phase: "the sandbox's first process" },
  // A person who finds the first Ctrl+C slow presses it again.
  { name: "twice, a second apart, as the sandbox's first process starts", phase: "the sandbox's first process", again: 1_000 },
  { name: 'while the sandbox starts its services', phase: 'the services' },
  { name: 'while the desktop client starts', phase: 'the desktop client' },
  { name: 'once it says it runs', printed: true },
];

/** scripts/run in a process group of its own, as a terminal runs it; its console is collected. */
function startRun(dir) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = spawn(join(REPO_ROOT, 'scripts', 'run'), ['--headless', '--dir', dir], { cwd: REPO_ROOT, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const started = { run, console: '' };
  run.stdout.on('data', (chunk) => (started.console += chunk));
  run.stderr.on('data', (chunk) => (started.console += chunk));
  started.ended = new Promise((done) => run.once('exit', (code, signal) => done({ code, signal })));
  return started;
}

/**
 * Ctrl+C: SIGINT to the foreground process group (`again`: once more that many ms later, unless it
 * ended). Answers how the start ended and how long it took.
 */
async function interrupt(start, again) {
  const at = Date.now();
  const press = () => {
    try {
      process.kill(-start.run.pid, 'SIGINT');
    } catch {
      // The start ended already.
    }
  };
  press();
  const second = again && setTimeout(press, again);
  let limit;
  const ended = await Promise.race([start.ended, new Promise((done) => (limit = setTimeout(() => done(null), END_LIMIT_MS)))]);
  clearTimeout(limit);
  clearTimeout(second);
  if (!ended) {
    process.kill(-start.run.pid, 'SIGKILL');
    throw new Error(`the start did not end within ${END_LIMIT_MS} ms of Ctrl+C; its console:\n${start.console.slice(-4000)}`);
  }
  return { ...ended, ms: Date.now() - at };
}

/** What an ended start must leave: no process, no pipe folder, a folder the next start takes. */
function assertNothingLeft(start, dir, what) {
  const context = `${what}; its console:\n${start.console.slice(-4000)}`;
  const left = processes();
  assert.equal(left.length, 0, `processes left ${what}: ${JSON.stringify(left)}; the start's console:\n${start.console.slice(-4000)}`);
  assert.deepEqual(existsSync(OBJECTS) ? readdirSync(OBJECTS) : [], [], `pipe folders left ${context}`);
  assert.doesNotMatch(start.console, /did not stop within|ending its namespace/, `ended by force ${context}`);
  assert.ok(!existsSync(join(dir, 'portal')), `the portal is left ${context}`);
}

if (!INSIDE) {
  test('scripts/run interrupted at moments of its start, in namespaces of its own', { skip: !WORK ? 'CORVANE_SANDBOX_TEST_DIR not set' : !namespacesAvailable() && 'no user and network namespaces', timeout: 1_500_000 }, async () => {
    const { code, output } = await runTestFileInNamespace(fileURLToPath(import.meta.url), 'CORVANE_INTERRUPTED_START_NAMESPACE', 'interrupted-start', 1_450_000, {
      // A /dev/shm of the namespace's own: the pipe folders its starts leave are all there is.
      wrapper: ['/bin/sh', '-c', 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"', 'sh'],
    });
    process.stdout.write(output);
    assert.equal(code, 0, 'an interrupted start failed (output above)');
  });
} else {
  test('Ctrl+C ends the start at any moment and the next start runs', { timeout: 1_400_000 }, async (t) => {
    const dir = join(mkdtempSync(join(WORK, 'interrupted-start-')), 'sandbox');
    t.after(() => rmSync(dirname(dir), { recursive: true, force: true }));
    for (const moment of MOMENTS) {
      const start = startRun(dir);
      const seen = await waitFor(
        () => {
          if (start.run.exitCode !== null) throw new Error(`scripts/run ended with ${start.run.exitCode} before ${moment.name}:\n${start.console.slice(-4000)}`);
          if (start.console.includes('Corvane Zuro sandbox is running')) return 'is running';
          return !moment.printed && phaseFrom(moment.phase);
        },
        moment.name,
        START_LIMIT_MS,
      );
      const ended = await interrupt(start, moment.again);
      process.stdout.write(`Ctrl+C ${moment.name} (seen: ${seen}): ended ${ended.ms} ms after it (${ended.code ?? ended.signal})\n`);
      if (seen !== 'is running') assert.ok(!start.console.includes('sandbox is running'), `"is running" printed after Ctrl+C ${moment.name}`);
      assertNothingLeft(start, dir, `after Ctrl+C ${moment.name}`);
      if (moment.printed) continue;

      // The next start takes the folder and runs.
      const next = startRun(dir);
      await waitFor(
        () => {
          if (next.run.exitCode !== null) throw new Error(`the start after Ctrl+C ${moment.name} ended with ${next.run.exitCode}:\n${next.console.slice(-4000)}`);
          return next.console.includes('Corvane Zuro sandbox is running');
        },
        `the start after Ctrl+C ${moment.name}`,
        START_LIMIT_MS,
      );
      assert.ok(existsSync(join(dir, SANDBOX_FOLDER_MARK)));
      await interrupt(next);
      assertNothingLeft(next, dir, `after the start that followed Ctrl+C ${moment.name}`);
    }
  });
}
