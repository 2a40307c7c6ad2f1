// cvcli on a console: its Chinese output and error lines read as written, whatever the console's
// code page. Run by scripts/wine-run --driver, cvcli.exe runs in wine's console on a
// pseudo-terminal (util-linux `script`), after cmd's chcp has set the code page; what the terminal
// receives is wine's rendering of the console, turned back into text here. On this machine cvcli
// writes to the terminal itself. Paths come from the environment that ctest sets (CVCLI_BINARY).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const cvcli = process.env.CVCLI_BINARY;
const wine = process.env.CORVANE_WINE;
const RUN_MS = 60_000;

const programPath = (path) => (wine ? 'Z:' + path.replaceAll('/', '\\') : path);
const shellQuoted = (text) => `'${text.replaceAll("'", `'\\''`)}'`;

/**
 * The text a terminal shows for cvcli run with `args` (a console with `codePage` under wine):
 * cursor moves forward become blanks, other control sequences and carriage returns go.
 */
function onTerminal(env, args, codePage) {
  const command = wine
    ? [wine, 'cmd', '/c', `chcp ${codePage} >nul & ${programPath(cvcli)} ${args.join(' ')}`]
    : [cvcli, ...args];
  const run = spawnSync('script', ['-qec', command.map(shellQuoted).join(' '), '/dev/null'], {
    env,
    timeout: RUN_MS,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  assert.equal(run.error, undefined, String(run.error));
  const text = run.stdout
    .toString('utf8')
    .replace(/\x1b\[(\d*)C/g, (_, n) => ' '.repeat(Number(n || 1)))
    .replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '')
    .replace(/\x1b\][^\x07]*\x07/g, '')
    .replaceAll('\r', '');
  return { status: run.status, text };
}

test('Chinese output and error lines read as written on the console', { skip: !cvcli && 'CVCLI_BINARY not set', timeout: 240_000 }, (t) => {
  const root = mkdtempSync(join(tmpdir(), 'cvcli console 控制台 '));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const env = {
    ...process.env,
    CORVANE_MACHINE_ROOT: programPath(join(root, 'machine')),
    APPDATA: programPath(join(root, 'Roaming')),
    LOCALAPPDATA: programPath(join(root, 'Local')),
  };
  // The code pages of a console on English and on Chinese Windows.
  for (const codePage of wine ? [437, 936] : [0]) {
    const listing = onTerminal(env, ['capabilities'], codePage);
    assert.equal(listing.status, 0, listing.text);
    for (const line of ['集团 AI 工具能力', '- auth [implemented]：共享登录、退出和用户身份', '- asr [implemented]：语音识别、说话人分离和异步任务管理']) {
      assert.ok(listing.text.includes(line), `code page ${codePage}: "${line}" not in ${JSON.stringify(listing.text)}`);
    }
    // Signed out: the error lines on standard error.
    const refused = onTerminal(env, ['ocr', 'status', 'T1'], codePage);
    for (const line of ['错误码：AUTH_NOT_LOGGED_IN', '建议：']) {
      assert.ok(refused.text.includes(line), `code page ${codePage}: "${line}" not in ${JSON.stringify(refused.text)}`);
    }
  }
});
