// Ctrl+C on `scripts/wine-run --driver` (what `scripts/run --windows` runs) while it makes the
// prefix of its own and while the driver runs: the runner ends, and neither the prefix's folder
// nor a process of it is left. Without a run folder the runner makes its prefix in TMPDIR, here one
// of the test's own; with the run's (CORVANE_WINE_RUN_DIR, CTest's wine_prefix fixture) it copies
// the run's prefix into a folder beside it named after the driver program.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const WINE_RUN = resolve(fileURLToPath(new URL('.', import.meta.url)), '..', '..', 'scripts', 'wine-run');
// wineboot makes a prefix in seconds; a loaded machine takes longer.
const MOMENT_LIMIT_MS = 180_000;
// The runner's own bounds for its end (wineserver -k, then leftovers).
const END_LIMIT_MS = 60_000;

/** The processes (pid and command line) whose wine prefix's path begins with `start`. */
function winePrograms(start) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').some((v) => v.startsWith(`WINEPREFIX=${start}`))) continue;
      found.push(`${name} ${readFileSync(`/proc/${name}/cmdline`, 'latin1').replaceAll('\0', ' ')}`);
    } catch {
      // Ended meanwhile.
    }
  }
  return found;
}

/** Whether a process runs whose command line matches `pattern` and whose parent chain leads to `pid`. */
function descendantRuns(pid, pattern) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!pattern.test(readFileSync(`/proc/${name}/cmdline`, 'latin1').replaceAll('\0', ' '))) continue;
      let at = Number(name);
      for (let hops = 0; at > 1 && hops < 64; hops++) {
        if (at === pid) return true;
        at = Number(/\) \S (\d+)/.exec(readFileSync(`/proc/${at}/stat`, 'latin1'))[1]);
      }
    } catch {
      // Ended meanwhile.
    }
  }
  return false;
}

// The driver: a shell that ends at the SIGTERM the runner passes on, as the sandbox's launcher does.
const DRIVER = ['/bin/sh', '-c', 'trap "exit 0" TERM; sleep 600 & wait'];
const RUN_DIR = process.env.CORVANE_WINE_RUN_DIR;
const MOMENTS = [
  { name: 'while it makes the prefix', running: /wineboot/i, codes: [130], runDir: false },
  // 130 when Ctrl+C came before the runner had passed the driver its handler: ended all the same.
  { name: 'while the driver runs', running: /^sleep 600/, codes: [0, 130], runDir: true },
];

/** The run's prefix folder (wine_prefix_setup names it in the run folder). */
const runFolder = () => readFileSync(join(RUN_DIR, 'prefix'), 'utf8').trim();

test('Ctrl+C ends wine-run --driver and leaves no prefix and no process of it', { skip: !RUN_DIR && 'run by the Windows build (CORVANE_WINE_RUN_DIR)', timeout: MOMENTS.length * (MOMENT_LIMIT_MS + END_LIMIT_MS) }, async (t) => {
  const folder = mkdtempSync(join(tmpdir(), 'wine-run-interrupted-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  for (const moment of MOMENTS) {
    const env = { ...process.env, TMPDIR: folder };
    if (!moment.runDir) delete env.CORVANE_WINE_RUN_DIR;
    // What the runner makes: its own prefix in TMPDIR, or the driver's copy beside the run's.
    const [made, prefix] = moment.runDir ? [runFolder(), 'sh-'] : [folder, ''];
    const left = () => readdirSync(made).filter((name) => name.startsWith(prefix));
    let output = '';
    const runner = spawn(WINE_RUN, ['--driver', ...DRIVER], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    runner.stdout.on('data', (chunk) => (output += chunk));
    runner.stderr.on('data', (chunk) => (output += chunk));
    const ended = new Promise((done) => runner.once('exit', (code, signal) => done(code ?? signal)));
    const deadline = Date.now() + MOMENT_LIMIT_MS;
    while (!descendantRuns(runner.pid, moment.running)) {
      assert.ok(Date.now() < deadline && runner.exitCode === null, `${moment.name}: not reached; ${output}`);
      await new Promise((done) => setTimeout(done, 20));
    }
    // Ctrl+C: SIGINT to the terminal's process group.
    process.kill(-runner.pid, 'SIGINT');
    let timer;
    const code = await Promise.race([ended, new Promise((done) => (timer = setTimeout(() => done('not ended'), END_LIMIT_MS)))]);
    clearTimeout(timer);
    assert.ok(moment.codes.includes(code), `${moment.name}: ended with ${code}; ${output}`);
    assert.deepEqual(left(), [], `${moment.name}: folders left; ${output}`);
    assert.deepEqual(winePrograms(join(made, prefix)), [], `${moment.name}: processes left; ${output}`);
  }
});
