// cvcli's own sign-in as a person walks it beside a running sandbox: the launcher started as
// scripts/run starts it, the `cvcli-standalone auth login` line it prints pasted into a shell of
// this machine, the provider's login form filled in Chromium on this machine at the address the
// launcher prints, the provider's redirect to cvcli's callback, and then the printed cvcli's OCR
// run with its own tokens. Nothing of it runs in the sandbox's namespaces but what the launcher
// puts there; under wine (scripts/wine-run --driver, Sandbox.StandaloneSignInWindows) the pasted
// line joins the sandbox's wineserver, whose sockets live in the sandbox's network namespace.
//
// The test runs itself again as the first process of a namespace of its own, which stands for this
// machine: the fixed ports the launcher carries out (the provider's, the callbacks') are then its
// own, and a sandbox a person runs here is not disturbed.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LAUNCHER_STOP_MS, REPO_ROOT, namespacesAvailable, pasteIntoShell, runTestFileInNamespace, sandboxSettings, shellQuote, stopChild, waitFor } from './sandbox.mjs';

const BIN = process.env.CORVANE_BIN;
const HOST_BIN = process.env.CORVANE_SANDBOX_HOST_BIN;
const WORK = process.env.CORVANE_SANDBOX_TEST_DIR;
const WINE = process.env.CORVANE_WINE;
const INSIDE = process.env.CORVANE_STANDALONE_SIGN_IN_NAMESPACE;
const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
// wine starts each program in about a second, the sandbox's machine several of them.
const [OUTER_MS, NAMESPACE_MS, WALK_MS, START_MS] = WINE ? [330_000, 320_000, 300_000, 180_000] : [170_000, 160_000, 140_000, 60_000];

/** `line` pasted into a person's shell in `cwd` (pasteIntoShell): the child and its result. */
const paste = (line, cwd, ms = 120_000) => pasteIntoShell(line, { cwd, ms });

const missing =
  !BIN || !WORK || !existsSync(CHROMIUM) || (WINE && !existsSync(join(HOST_BIN ?? '', 'corvane_sandbox_services')))
    ? 'programs, Chromium or the host services missing'
    : false;

if (!INSIDE) {
  test('cvcli-standalone auth login from this machine, in a namespace of its own', { skip: missing || (!namespacesAvailable() && 'no user and network namespaces'), timeout: OUTER_MS }, async () => {
    const { code, output } = await runTestFileInNamespace(fileURLToPath(import.meta.url), 'CORVANE_STANDALONE_SIGN_IN_NAMESPACE', 'standalone-sign-in', NAMESPACE_MS);
    process.stdout.write(output);
    assert.equal(code, 0, 'the walk failed (output above)');
  });
} else {
  test('the printed cvcli-standalone line signs in through this machine\'s browser, then runs OCR', { timeout: WALK_MS }, async (t) => {
    const settings = sandboxSettings();
    const work = mkdtempSync(join(WORK, 'standalone-sign-in-'));
    const launcherArgs = [join(REPO_ROOT, 'testkit', 'sandbox', 'sandbox.mjs'), '--build', dirname(BIN), '--dir', join(work, 'sandbox'), '--headless'];
    if (WINE) launcherArgs.push('--windows', '--host-build', dirname(HOST_BIN));
    const launcher = spawn(process.execPath, launcherArgs, { env: process.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let said = '';
    launcher.stdout.on('data', (chunk) => (said += chunk));
    launcher.stderr.on('data', (chunk) => (said += chunk));
    let browser = null;
    let login = null;
    t.after(async () => {
      if (login) await stopChild(login.child, 'SIGKILL');
      if (browser) await browser.close();
      await stopChild(launcher, 'SIGTERM', LAUNCHER_STOP_MS + 5_000);
      rmSync(work, { recursive: true, force: true });
    });
    const launcherSays = (pattern, what, ms) =>
      waitFor(
        () => {
          if (launcher.exitCode !== null) throw new Error(`the launcher ended (${launcher.exitCode}) before ${what}:\n${said}`);
          return pattern.exec(said);
        },
        what,
        ms,
      ).catch((error) => {
        throw new Error(`${error.message}\n${said}`);
      });

    const [, loginLine] = await launcherSays(/is running[\s\S]*^ {4}(.+ auth login)\n[\s\S]*Sandbox folder: .*\n/m, 'the running sandbox', START_MS);
    const printedBefore = said.length;
    login = paste(loginLine, work);
    // The address cvcli asks the system browser to open, as the launcher prints it.
    const opened = /Open in a browser on this machine \(asked by the sandbox\):\n {4}(\S+)\n/;
    const address = await waitFor(() => opened.exec(said.slice(printedBefore))?.[1], 'the sign-in address printed', 60_000).catch(async (error) => {
      login.child.kill('SIGKILL');
      const ran = await login.result;
      throw new Error(`${error.message}: cvcli ${ran.code}: ${ran.stderr}\n${said}`);
    });
    const callback = new URL(address).searchParams.get('redirect_uri');
    assert.match(callback ?? '', /^http:\/\/localhost:\d+\/callback$/, address);

    const require = createRequire(join(REPO_ROOT, 'client-desktop', 'web', 'package.json'));
    const { chromium } = require('playwright-core');
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
    const page = await browser.newPage();
    // The provider's redirect ends at cvcli's callback, answered or not.
    const reached = new Promise((done) => {
      page.on('response', (response) => response.url().startsWith(callback) && done({ status: response.status() }));
      page.on('requestfailed', (request) => request.url().startsWith(callback) && done({ failure: request.failure()?.errorText }));
    });
    await page.goto(address);
    await page.fill('#account', settings.account);
    await page.fill('#password', settings.password);
    await page.click('#sign-in');
    const answer = await Promise.race([reached, new Promise((done) => setTimeout(done, 30_000, { failure: 'nothing within 30 s' }).unref())]);
    assert.deepEqual(answer, { status: 200 }, `the browser at ${callback}`);

    const loggedIn = await login.result;
    assert.equal(loggedIn.code, 0, `${loggedIn.stdout}\n${loggedIn.stderr}`);
    const standalone = loginLine.slice(0, -' auth login'.length);
    const scan = join(work, 'scan.pdf');
    writeFileSync(scan, '%PDF-1.4\n% sandbox scan\n');
    const ocr = await paste(`${standalone} ocr run ${shellQuote(scan)}`, work).result;
    assert.equal(ocr.code, 0, `${ocr.stdout}\n${ocr.stderr}`);
    const record = JSON.parse(ocr.stdout);
    assert.ok(record.success === true && record.source_file === 'scan.pdf' && record.task_id, ocr.stdout);
  });
}
