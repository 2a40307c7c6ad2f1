// The launcher's own helpers that a person sees the result of: which program holds a port the
// sandbox could not carry out to this machine, the scripts behind the command lines it prints, and
// which folders it begins afresh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import {
  REPO_ROOT,
  SANDBOX_FOLDER_MARK,
  beginSandboxFolder,
  namespacesAvailable,
  portHolder,
  sandboxFolderState,
  shellQuote,
  writeProgramScript,
} from './sandbox.mjs';

test('a taken port is named with the program and process that hold it', async () => {
  const server = createServer();
  await new Promise((listening) => server.listen(0, '127.0.0.1', listening));
  try {
    const { port } = server.address();
    assert.equal(portHolder(port), `node (pid ${process.pid})`);
  } finally {
    await new Promise((closed) => server.close(closed));
  }
});

test('a free port has no holder', async () => {
  const server = createServer();
  await new Promise((listening) => server.listen(0, '127.0.0.1', listening));
  const { port } = server.address();
  await new Promise((closed) => server.close(closed));
  assert.equal(portHolder(port), null);
});

// The command lines the launcher prints run the scripts it writes through a person's shell: every
// variable must reach the program with its value unchanged, whatever the name or the value holds.
test('a program script passes every variable and argument unchanged through the shell', (t) => {
  const root = mkdtempSync(join(tmpdir(), "sandbox 'scripts' "));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const env = {
    PLAIN: 'plain',
    'ProgramFiles(x86)': '/machine/Program Files (x86)',
    'CommonProgramFiles(x86)': "C:\\Program Files (x86)\\Common Files",
    SPACES: '  two  spaces  ',
    QUOTE: "it's",
    DOUBLE_QUOTE: 'say "hi"',
    DOLLAR: '$HOME ${PATH} $(id) $1',
    BACKTICK: '`id`',
    BACKSLASH: 'back\\slash\\',
    NEWLINE: 'first\nsecond',
    EMPTY: '',
    COMMAND: 'a; rm -rf / && b | c > d',
    GLOB: '* ? [a-z]',
    BANG: '!! !$',
    DASH: '-i',
    EQUALS: 'a=b=c',
    TEXT: '张三 的 文件夹',
  };
  const script = join(root, 'cvcli');
  const echo = 'process.stdout.write(JSON.stringify({ env: process.env, args: process.argv.slice(1) }))';
  writeProgramScript(script, 'a test of the program scripts', env, [process.execPath, '-e', echo]);
  // As a person pastes the printed line: the script's path quoted, then the arguments.
  const pasted = `${shellQuote(script)} 'an argument' "it's" '$HOME'`;
  const run = spawnSync('/bin/sh', ['-c', pasted], { encoding: 'utf8', env: { PATH: process.env.PATH, HOME: '/home/nobody' }, timeout: 20_000 });
  assert.equal(run.status, 0, run.stderr);
  const seen = JSON.parse(run.stdout);
  for (const [name, value] of Object.entries(env)) assert.equal(seen.env[name], value, name);
  assert.deepEqual(seen.args, ['an argument', "it's", '$HOME']);
  assert.equal(seen.env.HOME, '/home/nobody', "the caller's own variables stay");
});

test('a program script refuses what it could not pass on, instead of writing it', (t) => {
  const root = mkdtempSync(join(tmpdir(), 'sandbox-scripts-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const cases = [
    { what: 'a variable without a value', env: { SystemRoot: undefined }, argv: ['/bin/true'], error: /value of SystemRoot is no text/ },
    { what: 'a name with "="', env: { 'A=B': 'c' }, argv: ['/bin/true'], error: /cannot name a variable/ },
    { what: 'an empty name', env: { '': 'c' }, argv: ['/bin/true'], error: /cannot name a variable/ },
    { what: 'a program that env would take for a variable', env: {}, argv: ['/opt/a=b/cvcli'], error: /env cannot start/ },
  ];
  for (const { what, env, argv, error } of cases) {
    const script = join(root, 'cvcli');
    assert.throws(() => writeProgramScript(script, 'refused', env, argv), error, what);
    assert.ok(!existsSync(script), `${what}: no script is written`);
  }
});

// A folder the launcher is given: begun afresh when it is the sandbox's own (whole, or left
// half-made or half-removed by a start cut short), refused otherwise and then left as it is.
const FOLDERS = [
  { what: 'no folder', entries: null, state: 'absent' },
  { what: 'an empty folder', entries: [], state: 'empty' },
  { what: "a sandbox's whole folder", entries: [SANDBOX_FOLDER_MARK, 'machine/Windows/System32/x', 'update-service/ca.pem', 'cvcli', 'ready.json', 'portal/17600.sock'], state: 'sandbox' },
  { what: 'a folder a start left half-made', entries: [SANDBOX_FOLDER_MARK], state: 'sandbox' },
  { what: 'a folder a removal left half-done', entries: [SANDBOX_FOLDER_MARK, 'update-service/server.pem'], state: 'sandbox' },
  { what: "an earlier launcher's sandbox folder", entries: ['machine/ProgramData/x', 'logs/identity-provider.log', 'cvcli', 'cvcli-standalone', 'opened.txt'], state: 'sandbox' },
  { what: "what an earlier launcher's removal cut short left", entries: ['update-service/trusted-roots.pem'], state: 'sandbox' },
  { what: "a person's folder", entries: ['notes.txt'], state: 'foreign' },
  { what: "a person's folder that holds a machine folder", entries: ['machine/x', 'notes.txt'], state: 'foreign' },
  { what: 'a folder of logs only', entries: ['logs/today.log'], state: 'foreign' },
];

function makeFolder(dir, entries) {
  if (entries === null) return;
  mkdirSync(dir, { recursive: true });
  for (const entry of entries) {
    mkdirSync(dirname(join(dir, entry)), { recursive: true });
    writeFileSync(join(dir, entry), 'x');
  }
}

test('the sandbox folder: its own begun afresh, any other refused and left as it is', (t) => {
  const root = mkdtempSync(join(tmpdir(), 'sandbox-folders-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  FOLDERS.forEach(({ what, entries, state }, index) => {
    const dir = join(root, String(index), 'sandbox');
    makeFolder(dir, entries);
    assert.equal(sandboxFolderState(dir), state, what);
    if (state === 'foreign') return;
    beginSandboxFolder(dir);
    assert.deepEqual(readdirSync(dir), [SANDBOX_FOLDER_MARK], what);
  });
  // A file where the folder should be is no sandbox's either.
  writeFileSync(join(root, 'file'), 'x');
  assert.equal(sandboxFolderState(join(root, 'file')), 'foreign');
});

test('a removal cut short keeps the mark, so the next start still knows the folder', async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'sandbox-folders-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const dir = join(root, 'sandbox');
  const files = 5_000;
  makeFolder(dir, [SANDBOX_FOLDER_MARK, 'logs/identity-provider.log', 'cvcli', ...Array.from({ length: files }, (_, i) => `machine/${i}`)]);
  // The removal in a process of its own, ended by force once it has begun on the machine folder.
  const remover = spawn(process.execPath, ['--input-type=module', '-e', `import { beginSandboxFolder } from ${JSON.stringify(join(REPO_ROOT, 'testkit', 'sandbox', 'sandbox.mjs'))}; beginSandboxFolder(${JSON.stringify(dir)});`], { stdio: 'ignore' });
  const ended = new Promise((done) => remover.once('exit', done));
  const left = () => (existsSync(join(dir, 'machine')) ? readdirSync(join(dir, 'machine')).length : 0);
  const deadline = Date.now() + 30_000;
  while (left() === files && remover.exitCode === null && Date.now() < deadline);
  remover.kill('SIGKILL');
  await ended;
  assert.ok(left() > 0 && left() < files, `the removal was cut short (${left()} of ${files} left)`);
  assert.ok(existsSync(join(dir, SANDBOX_FOLDER_MARK)), 'the mark is left');
  assert.equal(sandboxFolderState(dir), 'sandbox');
});

test('the launcher refuses a folder that is not a sandbox folder and leaves it as it is', { skip: !namespacesAvailable() && 'no user and network namespaces' }, (t) => {
  const root = mkdtempSync(join(tmpdir(), 'sandbox-folders-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  for (const { what, entries } of FOLDERS.filter((folder) => folder.state === 'foreign')) {
    const dir = join(root, what.replaceAll(/\W+/g, '-'));
    makeFolder(dir, entries);
    const run = spawnSync(process.execPath, [join(REPO_ROOT, 'testkit', 'sandbox', 'sandbox.mjs'), '--build', join(root, 'no-build'), '--headless', '--dir', dir], {
      encoding: 'utf8',
      timeout: 30_000,
    });
    assert.equal(run.status, 2, `${what}: ${run.stderr}`);
    assert.match(run.stderr, /is not a sandbox folder; choose another --dir/, what);
    assert.deepEqual(readdirSync(dir, { recursive: true }).sort(), [...new Set(entries.flatMap((entry) => entry.split('/').map((_, i, parts) => parts.slice(0, i + 1).join('/'))))].sort(), what);
  }
});
