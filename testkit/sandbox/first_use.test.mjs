// The first-use road end to end over the sandbox: the real client on the headless shell with its
// embedded interface in Debian's Chromium, the real helper installed as a service through the
// elevated-install stand-in, the fake tunnel program, the sandbox's OpenID Connect provider and
// its fake outside services. A person's steps: the login page, the provider's login form in the
// system browser, the bootstrap (helper, enrolment, connect), the home page connected, disconnect
// and connect again, the application centre's catalogue, the models page, the openai client
// streaming through the client's model proxy, cvcli in link mode through the client's broker, and
// the logout.
//
// The test runs itself again as the first process of a user, network and process namespace of its
// own (runInNamespace), whose network holds the tunnel's range; the fixed callback ports are then
// its own too, and every process it started ends with it.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import {
  REPO_ROOT,
  SystemBrowser,
  findFile,
  forwardedHeaders,
  namespacesAvailable,
  objectNamespaceDir,
  recordingBrowser,
  runInNamespace,
  startSandbox,
  waitFor,
} from './sandbox.mjs';

/** Runs a program to its end (bounded) without blocking this process's event loop. */
function run([program, ...first], args, env, ms = 60_000) {
  return new Promise((done, fail) => {
    const child = spawn(program, [...first, ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new Error(`${program} did not end within ${ms} ms: ${stderr}`));
    }, ms);
    child.on('exit', (code) => {
      clearTimeout(timer);
      done({ code, stdout, stderr });
    });
  });
}

const BIN = process.env.CORVANE_BIN;
const HARNESS = process.env.CORVANE_WEB_HARNESS;
const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
const WORK = process.env.CORVANE_SANDBOX_TEST_DIR;
const INSIDE = process.env.CORVANE_FIRST_USE_NAMESPACE;
// The identity provider the interface was built with; the test routes it to the sandbox's.
const IDP_ORIGIN = 'https://auth.corvane.example';
const FORWARDED = forwardedHeaders(IDP_ORIGIN);

const missing = !BIN || !HARNESS || !WORK || !existsSync(CHROMIUM) ? 'programs, harness or Chromium missing' : false;

if (!INSIDE) {
  test('the first-use road, in namespaces of its own', { skip: missing || (!namespacesAvailable() && 'no user and network namespaces'), timeout: 300_000 }, async () => {
    const pipeNamespace = `first-use-${process.pid}`;
    // Run as a plain program: the test runner's own context would make it skip the file.
    const env = { ...process.env, CORVANE_FIRST_USE_NAMESPACE: pipeNamespace };
    delete env.NODE_TEST_CONTEXT;
    const child = runInNamespace([process.execPath, '--test-reporter=spec', fileURLToPath(import.meta.url)], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    // Bounded below ctest's limit: killing unshare ends the namespace and everything in it.
    const code = await new Promise((done) => {
      const timer = setTimeout(() => child.kill('SIGKILL'), 280_000);
      child.on('exit', (exitCode) => {
        clearTimeout(timer);
        done(exitCode);
      });
    });
    process.stdout.write(output);
    // The namespace's processes are gone with it; its pipe folder is the test's to remove.
    rmSync(objectNamespaceDir(pipeNamespace), { recursive: true, force: true });
    assert.equal(code, 0, 'the first-use road failed (output above)');
  });
} else {
  test('first use: sign in, bootstrap and connect, disconnect and connect, applications, model proxy, cvcli, logout', { timeout: 240_000 }, async (t) => {
    const { openBrowser } = await import(HARNESS);
    const dir = mkdtempSync(join(WORK, 'first-use-'));
    const { script: browserScript, opened } = recordingBrowser(dir);

    let sandbox;
    let browser;
    t.after(async () => {
      if (browser) await browser.close();
      if (sandbox) await sandbox.stop();
      rmSync(dir, { recursive: true, force: true });
    });
    sandbox = await startSandbox({
      dir,
      bin: BIN,
      issuerOrigin: IDP_ORIGIN,
      proxied: true,
      shell: 'headless',
      browser: browserScript,
      pipeNamespace: INSIDE,
    });
    const idpLocal = sandbox.idp.local;
    // The page's requests for the provider go to the sandbox's, with the forwarding headers a
    // proxy in front of it would add; loopback services are fetched as they are.
    const outsideRoute = async (route, url) => {
      let target;
      let headers = route.request().headers();
      if (url.origin === IDP_ORIGIN) {
        target = `${idpLocal}${url.pathname}${url.search}`;
        headers = { ...headers, ...FORWARDED };
      } else if (url.hostname === 'localhost' || url.hostname === '127.0.0.1') {
        target = url.href;
      } else {
        return false;
      }
      const response = await route.fetch({ url: target, headers, maxRedirects: 0 });
      await route.fulfill({ response });
      return true;
    };
    browser = await openBrowser({ port: sandbox.endpoint.port, fakeBridge: false, outsideRoute });
    const { page } = browser;
    const report = async () =>
      JSON.stringify({
        status: await page.textContent('#home-status-text').catch(() => null),
        toast: await page.textContent('#toast').catch(() => null),
        console: browser.consoleMessages.slice(-15),
        client: sandbox.clientLog().slice(-3000),
      });
    const step = async (what, action) => {
      try {
        return await action();
      } catch (error) {
        throw new Error(`${what}: ${error.message}\n${await report()}`);
      }
    };
    const statusText = () => page.textContent('#home-status-text');
    // Every status text the home page shows, in order.
    await page.addInitScript(() => {
      window.__statusTexts = [];
      const watch = () => {
        const text = document.getElementById('home-status-text')?.textContent;
        if (text && window.__statusTexts.at(-1) !== text) window.__statusTexts.push(text);
      };
      new MutationObserver(watch).observe(document, { subtree: true, childList: true, characterData: true });
    });

    // Start-up with no session: the login page.
    await page.goto(sandbox.endpoint.url);
    await step('the login page', () => page.waitForSelector('#page-login.active', { timeout: 30_000 }));

    // Sign-in: the system browser gets the provider's address; a person signs in on its login
    // page; the provider's redirect reaches the client's callback listener.
    await step('the idle login button', () =>
      waitFor(async () => (await page.textContent('#btn-login')).includes('企业单点登录'), 'the idle login button'),
    );
    await page.click('#btn-login');
    const authorization = await step('the system browser', () => waitFor(() => opened()[0], 'the system browser'));
    assert.equal(new URL(authorization).origin, IDP_ORIGIN);
    const { account, password } = JSON.parse(readFileSync(join(fileURLToPath(new URL('.', import.meta.url)), 'settings.json'), 'utf8'));
    // The person's system browser follows the provider's redirects to its login page.
    const systemBrowser = new SystemBrowser(IDP_ORIGIN, idpLocal);
    const loginPage = await systemBrowser.follow(authorization);
    assert.ok(loginPage.form, `no login form at ${loginPage.url}: ${loginPage.body}`);
    // A wrong password keeps the person on the login page.
    const refused = await systemBrowser.submit(loginPage.form, account, 'wrong password');
    assert.match(refused.body, /账号或密码错误/);
    const result = await systemBrowser.submit(refused.form, account, process.env.CORVANE_SANDBOX_PASSWORD || password);
    assert.equal(result.status, 200, result.body);
    assert.match(result.body, /登录请求已安全返回客户端/);
    assert.deepEqual(sandbox.idp.logins, [account]);
    assert.ok(findFile(sandbox.machineRoot, 'ziti-identity.dpapi') === null, 'no device identity before the bootstrap');

    // The bootstrap installs the helper, enrols the device and connects.
    await step('the home page', () => page.waitForSelector('#page-home.active', { timeout: 30_000 }));
    await step('connected after the bootstrap', () =>
      waitFor(async () => (await page.textContent('#hub-label')) === '已连接', 'connected', 120_000),
    );
    assert.equal(await statusText(), '端到端加密保护中');
    assert.ok(findFile(sandbox.machineRoot, 'ziti-identity.dpapi'), 'the enrolled identity is stored');

    // Disconnect: back to the waiting text; connect again from there.
    await page.click('#btn-hub-connect');
    await step('disconnected', () => waitFor(async () => (await statusText()) === '待连接至集团安全网络', 'disconnected', 60_000));
    assert.equal(await page.textContent('#hub-label'), '开启连接');
    await page.click('#btn-hub-connect');
    await step('connected again', () => waitFor(async () => (await page.textContent('#hub-label')) === '已连接', 'connected again', 60_000));
    const shown = await page.evaluate(() => window.__statusTexts);
    const waiting = shown.lastIndexOf('待连接至集团安全网络');
    assert.ok(waiting >= 0 && shown.indexOf('端到端加密保护中', waiting) > waiting, JSON.stringify(shown));

    // The application centre lists the catalogue.
    await page.click('.nav-item[data-page="apps"]');
    const names = await step('the catalogue', () =>
      waitFor(async () => {
        const list = await page.$$eval('#page-apps .app-card-name', (nodes) => nodes.map((node) => node.textContent));
        return list.includes('知识库') && list;
      }, 'the catalogue', 45_000),
    );
    assert.deepEqual(names, ['知识库', '智能助手', '财务报表']);

    // The home page's model line says the private models answer; it opens the models page, whose
    // verify button lists the models the gateway grants this account.
    await page.click('.nav-item[data-page="home"]');
    await step('the model line', () =>
      page.waitForFunction(() => document.getElementById('home-model-status')?.textContent === '私有模型可用', null, { timeout: 90_000 }),
    );
    await page.click('#home-model-status');
    await step('the models page', () => page.waitForSelector('#page-llm.active', { timeout: 10_000 }));
    await page.click('#btn-llm-verify');
    const models = await step('the model list', async () => {
      await page.waitForSelector('#llm-models .llm-model-row', { timeout: 45_000 });
      return page.$$eval('#llm-models .llm-model-row code', (nodes) => nodes.map((node) => node.textContent));
    });
    assert.deepEqual(models, ['corvane-chat', 'corvane-coder']);
    await page.click('#btn-llm-back');
    await page.waitForSelector('#page-profile.active', { timeout: 10_000 });

    // The openai client streams a completion through the client's model proxy, with the local
    // capability as its key; the proxy adds the user's model token and the device assertion.
    const capabilityFile = findFile(sandbox.machineRoot, 'llm_local_capability');
    assert.ok(capabilityFile, 'the local capability');
    const require = createRequire(join(REPO_ROOT, 'testkit', 'openai_client', 'package.json'));
    const { default: OpenAI } = await import(require.resolve('openai'));
    const openai = new OpenAI({ baseURL: 'http://127.0.0.1:17631/v1', apiKey: readFileSync(capabilityFile, 'utf8').trim(), maxRetries: 0 });
    const streamed = await step('the streamed completion', async () => {
      const stream = await openai.chat.completions.create({ model: 'corvane-chat', messages: [{ role: 'user', content: 'Say hello' }], stream: true });
      let text = '';
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
      return text;
    });
    assert.equal(streamed, 'Hello, world!');

    // cvcli in link mode: the broker hands it the session's OCR token (the interface asks the
    // provider for it), the upload goes end-to-end encrypted to the object store, and the result
    // comes back from the OCR gateway.
    const scan = join(dir, 'scan.pdf');
    writeFileSync(scan, '%PDF-1.4\n% sandbox scan\n');
    const ocr = await step('cvcli ocr run', () => run(sandbox.cvcliCommand, ['ocr', 'run', scan, '--format', 'markdown'], sandbox.cvcliEnv));
    assert.equal(ocr.code, 0, ocr.stderr);
    assert.match(ocr.stdout, /Corvane sandbox OCR/);

    // Logout: back to the login page, the tunnel stopped and the stored sign-in gone.
    await page.click('.nav-item[data-page="profile"]');
    await page.click('#btn-logout');
    await step('the login page after logout', () => page.waitForSelector('#page-login.active', { timeout: 60_000 }));
    assert.ok(!(await page.isVisible('#page-home.active')));
    assert.ok(findFile(sandbox.machineRoot, 'ziti-identity.dpapi') === null, 'the device identity is deleted');
    const signedOut = await run(sandbox.cvcliCommand, ['ocr', 'run', scan], sandbox.cvcliEnv);
    assert.notEqual(signedOut.code, 0);
    assert.ok(!/Corvane sandbox OCR/.test(signedOut.stdout));
  });
}
