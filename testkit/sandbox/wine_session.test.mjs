// Under wine (scripts/wine-run --driver): the sandbox's stop ends its prefix's session. Every
// process of a session keeps the standard error of the program that began it, so a session left
// running keeps that stream, and the process reading it, open.
import { spawn } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { endWineSession, waitFor, winePrefixPrograms } from './sandbox.mjs';

const WINE = process.env.CORVANE_WINE;
const PREFIX = process.env.WINEPREFIX;

/** Starts `args` under wine as the first program of a session; `closed` settles when its standard error closes. */
function firstProgram(args) {
  const child = spawn(WINE, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.resume();
  const closed = new Promise((done) => child.stderr.once('close', done));
  const exited = new Promise((done) => child.once('exit', done));
  return { closed, exited };
}

/** What `endWineSession` says on standard error. */
async function endNoting() {
  const said = [];
  const write = process.stderr.write;
  process.stderr.write = (chunk, ...rest) => {
    said.push(String(chunk));
    return write.call(process.stderr, chunk, ...rest);
  };
  try {
    await endWineSession(WINE, process.env);
  } finally {
    process.stderr.write = write;
  }
  return said.join('');
}

const underWine = !(WINE && PREFIX) && 'not run by scripts/wine-run --driver';

test('a session whose programs have ended ends by itself, and what they shared closes', { skip: underWine, timeout: 120_000 }, async () => {
  const first = firstProgram(['cmd.exe', '/c', 'exit 0']);
  assert.equal(await first.exited, 0);
  const said = await endNoting();
  assert.equal(said, '', 'not ended by force');
  await first.closed;
  assert.deepEqual(winePrefixPrograms(PREFIX), []);
});

test('a session with a program still running is ended by force, naming it', { skip: underWine, timeout: 120_000 }, async () => {
  const first = firstProgram(['ping.exe', '-n', '3600', '127.0.0.1']);
  await waitFor(() => winePrefixPrograms(PREFIX).some((program) => /ping\.exe$/i.test(program)), 'ping under wine', 60_000);
  const said = await endNoting();
  assert.match(said, /^the wine session did not end within 15000 ms of the sandbox's stop; ending it \(still running: .*ping\.exe/i);
  await first.closed;
  await first.exited;
  assert.deepEqual(winePrefixPrograms(PREFIX), []);
});
