// The launcher's own helpers that a person sees the result of: which program holds a port the
// sandbox could not carry out to this machine, and the scripts behind the command lines it prints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { portHolder, shellQuote, writeProgramScript } from './sandbox.mjs';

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
