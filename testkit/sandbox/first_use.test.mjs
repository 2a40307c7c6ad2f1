// The first-use road end to end over the sandbox: the real client on the headless shell with its
// embedded interface in Debian's Chromium, the real helper installed as a service through the
// elevated-install stand-in, the fake tunnel program, the sandbox's OpenID Connect provider and
// its fake outside services. A person's steps: the login page, the provider's login form in the
// system browser, the bootstrap (helper, enrolment, connect), the announcements, disconnect and
// connect again, every application of the catalogue opened (its page through the tunnel's DNS
// and address), the models page, the openai client streaming through the client's model proxy,
// cvcli's OCR and speech runs in link mode through the client's broker, OpenCode, WorkBuddy and
// VA-vozez configured, the service address of the connection settings changed and put back before
// a new sign-in's enrolment, a connect failure's diagnosis (which does not blame the controller's
// port) with its support bundle, the logout, and the desktop update taken from the release banner
// (the sandbox's signed package, handed to the installer stand-in; the client starts again). Any
// console error or failed request of the page fails the test (ALLOWED_PAGE_PROBLEMS).
//
// The test runs itself again as the first process of a user, network and process namespace of its
// own (runInNamespace), whose network holds the tunnel's range; the fixed callback ports are then
// its own too, and every process it started ends with it.
//
// On the Windows programs the test also runs the link's exchange as a person's shell beside the
// sandbox does, from outside its namespaces (OUTSIDE_LINK_RUNS), many times and several at once,
// and cvcli's runs there with the file names a person gives (OUTSIDE_NAMED_RUNS); at its end,
// signed in and connected again, it stops the sandbox, whose wine session must end by itself.
//
// Run by scripts/wine-run --driver (Sandbox.FirstUseRoadWindows), the client, the helper, cvcli
// and the machine are the Windows build's, each started through CORVANE_WINE in the prefix the
// runner gave, which is the simulated machine; the services (CORVANE_SANDBOX_HOST_BIN), the
// provider and Chromium stay host programs. Paths the programs give back are on wine's drive Z:.
import { spawnSync } from 'node:child_process';
import { Resolver } from 'node:dns/promises';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import {
  REPO_ROOT,
  SystemBrowser,
  RELEASE_SERVICE_PORT,
  TUNNEL_DNS,
  contract,
  findFile,
  forwardedHeaders,
  hostPath,
  namespacesAvailable,
  pasteIntoShell,
  recordingBrowser,
  readyRecord,
  runTestFileInNamespace,
  runningText,
  shellQuote,
  startSandbox,
  waitFor,
} from './sandbox.mjs';
import { makeUpdateKey } from './update_service.mjs';

// A person's shell: none of the variables that this test or the runner set for the programs.
/** `line` pasted into a person's shell (pasteIntoShell), to its end; fails when it outlives `ms`. */
async function paste(line, ms = 60_000, { cwd, env = {} } = {}) {
  const ran = await pasteIntoShell(line, { ms, cwd, env }).result;
  if (ran.timedOut) throw new Error(`${line} did not end within ${ms} ms: ${ran.stderr}`);
  return ran;
}

const BIN = process.env.CORVANE_BIN;
const HARNESS = process.env.CORVANE_WEB_HARNESS;
const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
const WORK = process.env.CORVANE_SANDBOX_TEST_DIR;
const INSIDE = process.env.CORVANE_FIRST_USE_NAMESPACE;
const WINE = process.env.CORVANE_WINE;
const HOST_BIN = process.env.CORVANE_SANDBOX_HOST_BIN;
// wine starts each program in about a second and the helper's service a few times over.
const [OUTER_MS, NAMESPACE_MS, ROAD_MS] = WINE ? [375_000, 365_000, 345_000] : [300_000, 280_000, 240_000];
// The identity provider the interface was built with; the test routes it to the sandbox's.
const IDP_ORIGIN = 'https://auth.corvane.example';
const FORWARDED = forwardedHeaders(IDP_ORIGIN);
// The release service the interface was built with; the test routes it to the sandbox's.
const RELEASE_CHECK = 'https://provision.corvane.example/api/v1/releases/check';

// What the page may show on its console or fail to load, each with the reason it is expected.
const ALLOWED_PAGE_PROBLEMS = [
  // A request the page cancels itself (a token refresh or check superseded by a newer one) ends
  // as aborted; nothing failed.
  /^failed: .* net::ERR_ABORTED$/,
];

// cvcli's link exchanges from outside the sandbox's namespaces, as a person's shell beside it runs
// them with the line the launcher prints (whose script joins its wineserver from there): runs of `cvcli auth status`
// through the link session (the broker's "launch" and "status" exchanges, two per run), so many at
// once. Under wine a read waiting in such a client for the broker's reply at times ended without
// the reply (in about half of the runs), which cvcli reported as an empty response.
const OUTSIDE_LINK_RUNS = 100;
const OUTSIDE_LINK_AT_ONCE = 4;
// The request the road inside hands out, and the answer it waits for.
const OUTSIDE_REQUEST = 'outside-link-request.json';
const OUTSIDE_RESULT = 'outside-link-result.json';

// cvcli's runs from outside with the names a person gives the files it reads and writes, each with
// the line the launcher prints, from a shell in a folder so named: Chinese, Latin-1 letters and
// spaces, relative to that folder and absolute, an output file so named, and a shell whose locale
// is not UTF-8. Every name must reach cvcli as typed (the link session under wine once took its
// arguments in the ANSI code page: FILE_NOT_FOUND, "invalid UTF-8 text", "Invalid name").
const NAMES_FOLDER = '文件夹 é';
const OUTSIDE_NAMED_RUNS = [
  { what: 'a Chinese name with a space', command: 'ocr run', file: '测试 文件.png' },
  { what: 'Latin-1 letters', command: 'ocr run', file: 'café Müller.png' },
  { what: 'an absolute path', command: 'asr run', file: '语音 test.wav', absolute: true },
  { what: 'an output file so named', command: 'ocr run', file: 'scan.png', output: '结果 1.md' },
  { what: 'a shell in the C locale', command: 'ocr run', file: '测试 文件.png', env: { LANG: 'C', LC_ALL: 'C' } },
];

/** The failures of OUTSIDE_NAMED_RUNS through `line`, run in a folder made below `folder`. */
async function outsideNamedRuns(line, folder) {
  const cwd = join(folder, NAMES_FOLDER);
  mkdirSync(cwd);
  const failures = [];
  for (const { what, command, file, absolute, output, env } of OUTSIDE_NAMED_RUNS) {
    writeFileSync(join(cwd, file), file.endsWith('.wav') ? Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(40)]) : 'sandbox scan');
    const args = [absolute ? join(cwd, file) : file, ...(output ? ['-o', output] : [])];
    const ran = await paste(`${line} ${command} ${args.map(shellQuote).join(' ')}`, 60_000, { cwd, env }).catch((error) => ({ code: -1, stdout: '', stderr: String(error) }));
    let record = null;
    try {
      record = JSON.parse(output ? readFileSync(join(cwd, output), 'utf8') : ran.stdout);
    } catch {
      // Reported below.
    }
    if (ran.code !== 0 || record?.success !== true || record.source_file !== file) {
      failures.push(`${what}: exit ${ran.code}; ${ran.stderr.trim()} ${ran.stdout.trim()} ${output ? `(in ${output}: ${JSON.stringify(record)}; folder: ${readdirSync(cwd).join(', ')})` : ''}`.trim());
    }
  }
  return failures;
}

/** Outside the namespaces: runs the link exchanges the road asks for in `folder`, once. */
function serveOutsideLinkRuns(folder) {
  let started = false;
  const poller = setInterval(async () => {
    if (started || !existsSync(join(folder, OUTSIDE_REQUEST))) return;
    started = true;
    const { line } = JSON.parse(readFileSync(join(folder, OUTSIDE_REQUEST), 'utf8'));
    const named = await outsideNamedRuns(line, folder);
    const failures = [];
    for (let next = 0; next < OUTSIDE_LINK_RUNS; next += OUTSIDE_LINK_AT_ONCE) {
      await Promise.all(
        Array.from({ length: Math.min(OUTSIDE_LINK_AT_ONCE, OUTSIDE_LINK_RUNS - next) }, async () => {
          const ran = await paste(`${line} auth status --json`).catch((error) => ({ code: -1, stderr: String(error) }));
          if (ran.code !== 0) failures.push(`${ran.code}: ${ran.stderr.trim()} ${ran.stdout.trim()}`.trim());
        }),
      );
    }
    writeFileSync(join(folder, OUTSIDE_RESULT), JSON.stringify({ runs: OUTSIDE_LINK_RUNS, failures, named }));
  }, 200);
  return () => clearInterval(poller);
}

// What the page notes on its console when the update's restart ends its client.
const RESTART_NOTE = '[first-use] the client ends for its restart';

const missing =
  !BIN || !HARNESS || !WORK || !existsSync(CHROMIUM) || (WINE && !existsSync(join(HOST_BIN ?? '', 'corvane_sandbox_services')))
    ? 'programs, harness, Chromium or the host services missing'
    : false;

if (!INSIDE) {
  test('the first-use road, in namespaces of its own', { skip: missing || (!namespacesAvailable() && 'no user and network namespaces'), timeout: OUTER_MS }, async () => {
    // Bounded below ctest's limit.
    const outside = mkdtempSync(join(WORK, 'outside-'));
    const stopServing = serveOutsideLinkRuns(outside);
    const { code, output } = await runTestFileInNamespace(fileURLToPath(import.meta.url), 'CORVANE_FIRST_USE_NAMESPACE', 'first-use', NAMESPACE_MS, {
      env: { CORVANE_FIRST_USE_OUTSIDE: outside },
    }).finally(() => {
      stopServing();
    });
    rmSync(outside, { recursive: true, force: true });
    process.stdout.write(output);
    assert.equal(code, 0, 'the first-use road failed (output above)');
  });
} else {
  test('first use: sign in, announcements, applications, models, cvcli, AI tools, diagnosis, logout', { timeout: ROAD_MS }, async (t) => {
    const { openBrowser } = await import(HARNESS);
    const dir = mkdtempSync(join(WORK, 'first-use-'));
    const recorder = recordingBrowser(dir, { program: WINE && join(BIN, 'corvane_fake_browser.exe') });
    const { opened } = recorder;
    const settings = JSON.parse(readFileSync(join(fileURLToPath(new URL('.', import.meta.url)), 'settings.json'), 'utf8'));
    const started = Date.now();

    let sandbox;
    let browser;
    t.after(async () => {
      if (browser) await browser.close();
      if (sandbox) await sandbox.stop();
      rmSync(dir, { recursive: true, force: true });
    });
    // The build under test trusts the product's update key, whose private half is nowhere here:
    // its client is placed with the sandbox's key instead, made now.
    sandbox = await startSandbox({
      dir,
      bin: BIN,
      issuerOrigin: IDP_ORIGIN,
      proxied: true,
      shell: 'headless',
      interfacePort: settings.interface_port,
      browser: recorder,
      pipeNamespace: INSIDE,
      updateKey: makeUpdateKey(join(dir, 'update-signing')),
      stampUpdateKey: true,
      wine: WINE,
      hostBin: HOST_BIN ?? BIN,
    });
    const idpLocal = sandbox.idp.local;
    // A name in the managed domain is answered by the tunnel's DNS server, as the helper's name
    // resolution policy makes the system resolver ask it; the page is fetched from that address.
    const tunnelResolver = new Resolver({ timeout: 2_000, tries: 1 });
    tunnelResolver.setServers([TUNNEL_DNS.replace(/:53$/, '')]);
    const throughTunnel = async (url) => {
      const [address] = await tunnelResolver.resolve4(url.hostname);
      return `http://${address}:${url.port || 80}${url.pathname}${url.search}`;
    };
    // The page's requests for the provider go to the sandbox's, with the forwarding headers a
    // proxy in front of it would add; loopback services are fetched as they are.
    const outsideRoute = async (route, url) => {
      let target;
      let headers = route.request().headers();
      if (url.origin === IDP_ORIGIN) {
        target = `${idpLocal}${url.pathname}${url.search}`;
        headers = { ...headers, ...FORWARDED };
      } else if (`${url.origin}${url.pathname}` === RELEASE_CHECK) {
        target = `http://127.0.0.1:${RELEASE_SERVICE_PORT}${url.pathname}${url.search}`;
      } else if (url.hostname === 'localhost' || url.hostname === '127.0.0.1') {
        target = url.href;
      } else if (url.hostname.endsWith(`.${settings.managed_domain}`)) {
        target = await throughTunnel(url);
        headers = { ...headers, host: url.host };
      } else {
        return false;
      }
      const response = await route.fetch({ url: target, headers, maxRedirects: 0 });
      await route.fulfill({ response });
      return true;
    };
    browser = await openBrowser({ port: sandbox.endpoint.port, fakeBridge: false, outsideRoute });
    const { context } = browser;
    let { page } = browser;
    // Every console error and failed request of the interface's page, until its client ends for
    // the restart after the update: the page notes that moment on its console (RESTART_NOTE) when
    // the button says so, before any event of the ended bridge can reach it.
    const problems = [];
    const watchPage = (watched) => {
      let clientEnded = false;
      const problem = (text) => !clientEnded && problems.push(text);
      watched.on('console', (message) => {
        if (message.text() === RESTART_NOTE) clientEnded = true;
        if (message.type() === 'error') problem(`console: ${message.text()}`);
      });
      watched.on('pageerror', (error) => problem(`page error: ${error}`));
      watched.on('requestfailed', (request) => problem(`failed: ${request.method()} ${request.url()} ${request.failure()?.errorText}`));
      watched.on('response', (response) => {
        if (response.status() >= 400) problem(`HTTP ${response.status()}: ${response.request().method()} ${response.url()}`);
      });
    };
    watchPage(page);
    // The helper's own log, where a step's failure is the helper's.
    // The end of a log of the machine's (the helper's, the client's own).
    const logTail = (name) => {
      const log = findFile(sandbox.machineRoot, name);
      return log ? readFileSync(log, 'utf8').slice(-3000) : null;
    };
    const report = async () =>
      JSON.stringify({
        status: await page.textContent('#home-status-text').catch(() => null),
        toast: await page.textContent('#toast').catch(() => null),
        problems: problems.slice(-10),
        console: browser.consoleMessages.slice(-15),
        browser: browser.browserLog.slice(-15),
        client: sandbox.clientLog().slice(-3000),
        desktop: logTail('desktop.log'),
        helper: logTail('helper.log'),
      });
    const step = async (what, action) => {
      try {
        return await action();
      } catch (error) {
        throw new Error(`${what}: ${error.message}\n${await report()}`);
      }
    };
    const statusText = () => page.textContent('#home-status-text');
    const textOf = (selector) => page.textContent(selector);
    const waitText = (selector, check, what, ms = 30_000) =>
      step(what, () =>
        waitFor(async () => {
          const text = await page.textContent(selector);
          return check(text) && text;
        }, what, ms),
      );
    const closeDialog = async () => {
      await page.click('#btn-dialog-close');
      await page.waitForSelector('#app-dialog', { state: 'detached', timeout: 10_000 });
    };
    await page.addInitScript((restartNote) => {
      window.__statusTexts = [];
      window.__toasts = [];
      window.__releaseLabels = [];
      const watch = () => {
        const text = document.getElementById('home-status-text')?.textContent;
        if (text && window.__statusTexts.at(-1) !== text) window.__statusTexts.push(text);
        const toast = document.getElementById('toast')?.textContent;
        if (toast && window.__toasts.at(-1) !== toast) window.__toasts.push(toast);
        const label = document.querySelector('#login-release-banner [data-release-download]')?.textContent;
        if (label && window.__releaseLabels.at(-1) !== label) {
          window.__releaseLabels.push(label);
          if (label === '正在重启') console.info(restartNote);
        }
      };
      new MutationObserver(watch).observe(document, { subtree: true, childList: true, characterData: true });
    }, RESTART_NOTE);

    // Start-up with no session: the login page, with the helper install offered (none yet).
    await page.goto(sandbox.endpoint.url);
    await step('the login page', () => page.waitForSelector('#page-login.active', { timeout: 30_000 }));
    await step('the install banner', () => page.waitForSelector('#install-banner.visible', { timeout: 10_000 }));
    // The sandbox's release service offers a newer version: the login page's banner says so.
    const policy = contract('release_policy.json');
    await waitText('#login-release-banner', (text) => text.includes(`最新 ${policy.latest_version}`), 'the release banner');

    // Sign-in: the system browser gets the provider's address; a person signs in on its login
    // page (a wrong password first); the provider's redirect reaches the client's callback.
    await waitText('#btn-login', (text) => text.includes('企业单点登录'), 'the idle login button');
    await page.click('#btn-login');
    const authorization = await step('the system browser', () => waitFor(() => opened()[0], 'the system browser'));
    assert.equal(new URL(authorization).origin, IDP_ORIGIN);
    const systemBrowser = new SystemBrowser(IDP_ORIGIN, idpLocal);
    const loginPage = await systemBrowser.follow(authorization);
    assert.ok(loginPage.form, `no login form at ${loginPage.url}: ${loginPage.body}`);
    const refused = await systemBrowser.submit(loginPage.form, settings.account, 'wrong password');
    assert.match(refused.body, /账号或密码错误/);
    const result = await systemBrowser.submit(refused.form, settings.account, process.env.CORVANE_SANDBOX_PASSWORD || settings.password);
    assert.equal(result.status, 200, result.body);
    assert.match(result.body, /登录请求已安全返回客户端/);
    assert.deepEqual(sandbox.idp.logins, [settings.account]);

    // The bootstrap installs the helper, enrols the device and connects; then the sandbox's
    // announcements open by themselves, and closing them acknowledges them.
    await step('the home page', () => page.waitForSelector('#page-home.active', { timeout: 30_000 }));
    await waitText('#hub-label', (text) => text === '已连接', 'connected after the bootstrap', 120_000);
    assert.equal(await statusText(), '端到端加密保护中');
    // A first install is no update.
    const bootstrapToasts = await page.evaluate(() => window.__toasts);
    assert.ok(!bootstrapToasts.some((toast) => toast.startsWith('正在更新网络助手') || toast === '网络助手已更新'), JSON.stringify(bootstrapToasts));
    assert.ok(findFile(sandbox.machineRoot, 'ziti-identity.dpapi'), 'the enrolled identity is stored');
    const announcements = contract('announcements.json');
    const shownTitles = await step('the announcements', async () => {
      await page.waitForSelector('#app-dialog .announcement-title', { timeout: 30_000 });
      return page.$$eval('#app-dialog .announcement-title', (nodes) => nodes.map((node) => node.textContent));
    });
    assert.deepEqual(shownTitles, announcements.map((entry) => entry.title));
    await closeDialog();
    await step('the bell without its dot', () =>
      page.waitForFunction(() => !document.getElementById('btn-notifications').classList.contains('has-unread'), null, { timeout: 10_000 }),
    );
    await page.click('#btn-notifications');
    await page.waitForSelector('#app-dialog .announcement-item');
    assert.equal(await page.locator('#app-dialog .announcement-item').count(), announcements.length);
    await closeDialog();

    // Disconnect: back to the waiting text; connect again from there.
    await page.click('#btn-hub-connect');
    await waitText('#home-status-text', (text) => text === '待连接至集团安全网络', 'disconnected', 60_000);
    assert.equal(await textOf('#hub-label'), '开启连接');
    await page.click('#btn-hub-connect');
    await waitText('#hub-label', (text) => text === '已连接', 'connected again', 60_000);
    const shown = await page.evaluate(() => window.__statusTexts);
    const waiting = shown.lastIndexOf('待连接至集团安全网络');
    assert.ok(waiting >= 0 && shown.indexOf('端到端加密保护中', waiting) > waiting, JSON.stringify(shown));

    // The application centre: every application of the catalogue, each opened as a person does.
    // The page of an address in the managed domain is fetched through the tunnel's DNS and
    // address, and its content checked.
    await page.click('.nav-item[data-page="apps"]');
    const catalogue = contract('app_catalogue.json');
    const cards = await step('the catalogue', () =>
      waitFor(async () => {
        const list = await page.$$eval('#page-apps .app-card', (nodes) =>
          nodes.map((node) => ({
            name: node.querySelector('.app-card-name')?.textContent,
            status: node.querySelector('.app-card-status')?.textContent,
            launchable: !!node.querySelector('.app-card-btn[data-app-id]'),
          })),
        );
        return list.length === catalogue.length && list;
      }, 'the catalogue', 45_000),
    );
    assert.deepEqual(
      cards.map((card) => card.name),
      catalogue.map((app) => app.name),
    );
    for (const app of catalogue) {
      const card = cards.find((entry) => entry.name === app.name);
      const address = app.platform_actions?.windows?.target ?? app.launch_url;
      if (!address) {
        assert.ok(card.status.includes('暂未配置') && !card.launchable, JSON.stringify(card));
        continue;
      }
      assert.ok(card.status.includes('原生应用') && card.launchable, JSON.stringify(card));
      const before = opened().length;
      await page.click(`#page-apps .app-card-btn[data-app-id="${app.id}"]`);
      // A launch connects first (joining a connect or repair that is running): it gets a
      // connect's time.
      const launched = await step(`opening ${app.name}`, () => waitFor(() => opened()[before], `the address of ${app.name}`, 60_000));
      assert.equal(launched, address);
      const appPage = await context.newPage();
      await step(`the page of ${app.name}`, () => appPage.goto(launched));
      assert.equal(await appPage.textContent('#app-title'), app.name);
      await appPage.close();
    }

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

    // The AI tools on the models page: OpenCode, WorkBuddy's models and MCP, and VA-vozez with its
    // one-click set-up; each writes its files where its result line says.
    const configured = async (button, line, what) => {
      await page.click(button);
      return waitText(line, (text) => text.startsWith('已配置'), what, 60_000);
    };
    const opencode = await configured('#btn-llm-configure-opencode', '#llm-opencode-result', 'OpenCode');
    const opencodePath = hostPath(opencode.slice('已配置 '.length));
    assert.match(readFileSync(opencodePath, 'utf8'), /corvane-chat/);
    const workbuddy = await configured('#btn-llm-configure-workbuddy', '#llm-workbuddy-result', 'WorkBuddy models');
    assert.match(readFileSync(hostPath(workbuddy.slice('已配置 '.length)), 'utf8'), /corvane-coder/);
    const mcp = await configured('#btn-mcp-configure-workbuddy', '#mcp-workbuddy-result', 'WorkBuddy MCP');
    const [mcpPath, launcherPath] = mcp.slice('已配置 '.length).split('；启动器：').map(hostPath);
    assert.match(readFileSync(mcpPath, 'utf8'), /corvane/i);
    assert.ok(existsSync(launcherPath), launcherPath);
    const dsh = await configured('#btn-llm-configure-dsh', '#llm-dsh-result', 'VA-vozez');
    const [settingsPath, patchPath] = dsh.slice('已配置 '.length).replace(/（.*$/, '').split(' 与 ').map((path) => hostPath(path.trim()));
    assert.match(readFileSync(settingsPath, 'utf8'), /corvane-chat/);
    assert.ok(existsSync(patchPath.trim()), patchPath);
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

    // What the launcher prints for this sandbox.
    const printed = runningText(readyRecord(sandbox, settings, { opened: recorder.file }), settings, { dir });

    // cvcli in link mode, through the command line the launcher prints for this sandbox, pasted
    // into a shell: the broker hands it the session's tokens, the uploads go end-to-end encrypted
    // to the object store, and both runs end with the gateways' answers.
    const linkCvcli = /^ {4}(.+) ocr run <file>$/m.exec(printed)?.[1];
    const standaloneCvcli = /^ {4}(.+) auth login$/m.exec(printed)?.[1];
    assert.ok(linkCvcli && standaloneCvcli, `the cvcli lines in what the launcher prints:\n${printed}`);
    const scan = join(dir, 'scan.pdf');
    writeFileSync(scan, '%PDF-1.4\n% sandbox scan\n');
    // The run's record (JSON, the default), with the gateway's task.
    const ocrDone = (run) => {
      assert.equal(run.code, 0, run.stderr);
      const record = JSON.parse(run.stdout);
      assert.ok(record.success === true && record.source_file === 'scan.pdf' && record.task_id, run.stdout);
    };
    ocrDone(await step('cvcli ocr run', () => paste(`${linkCvcli} ocr run ${shellQuote(scan)}`)));
    const speech = join(dir, 'speech.wav');
    writeFileSync(speech, Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(40)]));
    const asr = await step('cvcli asr run', () => paste(`${linkCvcli} asr run ${shellQuote(speech)}`, 30_000));
    assert.equal(asr.code, 0, `${asr.stderr}\n${asr.stdout}`);
    assert.match(asr.stdout, /Corvane sandbox speech/);

    // cvcli with its own sign-in, through the printed line: it hands the provider's address to the
    // system browser, where the person is still signed in; the provider's redirect reaches cvcli's
    // callback, and cvcli's OCR run then works with its own tokens.
    const beforeLogin = opened().length;
    const cvcliLogin = paste(`${standaloneCvcli} auth login`);
    const cvcliAuthorization = await step('cvcli auth login', () => waitFor(() => opened()[beforeLogin], 'the address cvcli opens', 60_000));
    assert.equal(new URL(cvcliAuthorization).origin, IDP_ORIGIN);
    let cvcliPage = await systemBrowser.follow(cvcliAuthorization);
    if (cvcliPage.form) cvcliPage = await systemBrowser.submit(cvcliPage.form, settings.account, process.env.CORVANE_SANDBOX_PASSWORD || settings.password);
    assert.equal(cvcliPage.status, 200, cvcliPage.body);
    const loggedIn = await cvcliLogin;
    assert.equal(loggedIn.code, 0, `${loggedIn.stdout}\n${loggedIn.stderr}`);
    ocrDone(await step('cvcli-standalone ocr run', () => paste(`${standaloneCvcli} ocr run ${shellQuote(scan)}`)));

    // The link's exchanges from outside the namespaces, on the Windows programs: every one answered.
    if (WINE) {
      const outside = process.env.CORVANE_FIRST_USE_OUTSIDE;
      writeFileSync(join(outside, OUTSIDE_REQUEST), JSON.stringify({ line: linkCvcli }));
      const { runs, failures, named } = await step('the link from outside', () =>
        waitFor(() => existsSync(join(outside, OUTSIDE_RESULT)) && JSON.parse(readFileSync(join(outside, OUTSIDE_RESULT), 'utf8')), 'the runs from outside', 180_000),
      );
      assert.deepEqual(named, [], 'cvcli through the link from outside, with the names a person gives');
      assert.deepEqual(failures, [], `${failures.length} of ${runs} runs of cvcli through the link failed`);
    }

    // The connection settings show the service address in force, which the launcher prints too.
    // Changed, then put back as the page showed it, it is the one the next enrolment reaches:
    // after a logout (which deletes the device's identity) the next sign-in enrols and connects.
    const inForce = sandbox.addresses.provisioning.replace(/\/+$/, '');
    const printedAddress = /^ {2}VPN service address \(连接设置, in force\): (\S+)$/m.exec(printed)?.[1];
    assert.equal(printedAddress, inForce, `the service address in what the launcher prints:\n${printed}`);
    await page.click('.nav-item[data-page="profile"]');
    await page.click('#btn-profile-settings');
    const shownAddress = await step('the service address shown', () =>
      waitFor(async () => (await page.inputValue('#settings-provision-api-url')) || false, 'the service address shown', 10_000),
    );
    assert.equal(shownAddress, inForce, 'the settings page shows the address the client uses');
    const saveAddress = async (address) => {
      await page.fill('#settings-provision-api-url', address);
      await page.click('#btn-save-settings');
      await step(`saving ${address}`, () =>
        waitFor(() => {
          const file = findFile(sandbox.machineRoot, 'app_settings.json');
          return file && JSON.parse(readFileSync(file, 'utf8')).provision_api_url === address;
        }, `${address} stored`, 10_000),
      );
    };
    await saveAddress('https://provision.corvane.invalid');
    await saveAddress(shownAddress);
    await page.click('#btn-settings-back');
    await page.click('#btn-logout');
    await step('the login page after the first logout', () => page.waitForSelector('#page-login.active', { timeout: 60_000 }));
    assert.equal(findFile(sandbox.machineRoot, 'ziti-identity.dpapi'), null, 'the device identity is deleted');
    await waitText('#btn-login', (text) => text.includes('企业单点登录'), 'the idle login button again');
    const beforeSignIn = opened().length;
    await page.click('#btn-login');
    const reauthorization = await step('the system browser again', () => waitFor(() => opened()[beforeSignIn], 'the system browser again'));
    let signedInAgain = await systemBrowser.follow(reauthorization);
    if (signedInAgain.form) signedInAgain = await systemBrowser.submit(signedInAgain.form, settings.account, process.env.CORVANE_SANDBOX_PASSWORD || settings.password);
    assert.equal(signedInAgain.status, 200, signedInAgain.body);
    await step('the home page again', () => page.waitForSelector('#page-home.active', { timeout: 30_000 }));
    await waitText('#hub-label', (text) => text === '已连接', 'connected after the new enrolment', 120_000);
    assert.ok(findFile(sandbox.machineRoot, 'ziti-identity.dpapi'), 'the device enrolled again');
    // The announcements open once in every session.
    await step('the announcements again', () => page.waitForSelector('#app-dialog .announcement-title', { timeout: 30_000 }));
    await closeDialog();

    // A connect that fails (the tunnel program ends at once): the diagnosis dialog, whose export
    // saves a support bundle and shows its folder; the archive holds the client's records.
    const tunnelScripts = findAll(sandbox.machineRoot, 'script.json')
      .filter((path) => path.includes('.corvane-fake-tunnel'))
      .map((path) => [path, readFileSync(path, 'utf8')]);
    for (const [script, text] of tunnelScripts) {
      writeFileSync(script, JSON.stringify({ ...JSON.parse(text), exit_code: 1, exit_after_ms: 0, stderr_lines: ['controller unreachable'] }));
    }
    await page.click('.nav-item[data-page="home"]');
    await page.click('#btn-hub-connect');
    await waitText('#home-status-text', (text) => text === '待连接至集团安全网络', 'disconnected for the failure', 60_000);
    await page.click('#btn-hub-connect');
    await step('the diagnosis dialog', () => page.waitForSelector('#network-diagnostic-dialog.visible', { timeout: 90_000 }));
    // The tunnel program failed, not the way to the controller: the link service host answers on
    // the controller's port, and the diagnosis does not blame it.
    const findingTitles = await page.$$eval('#network-diagnostic-dialog .network-diagnostic-finding-title', (nodes) => nodes.map((node) => node.textContent));
    assert.ok(!findingTitles.includes('Ziti 控制器端口不可达'), JSON.stringify(findingTitles));
    const technical = await page.$$eval('#network-diagnostic-dialog .network-diagnostic-line', (nodes) => nodes.map((node) => node.textContent));
    assert.ok(technical.includes('详细：Ziti controller TCP 1280 reachable=true'), JSON.stringify(technical));
    const beforeExport = opened().length;
    await page.click('#network-diagnostic-dialog .network-diagnostic-export');
    const folderUrl = await step('the bundle folder', () => waitFor(() => opened()[beforeExport], 'the bundle folder shown', 90_000));
    assert.match(folderUrl, /^file:\/\//);
    const folder = hostPath(decodeURIComponent(new URL(folderUrl).pathname));
    const bundles = readdirSync(folder).filter((name) => name.endsWith('.zip'));
    assert.equal(bundles.length, 1, JSON.stringify(readdirSync(folder)));
    const listing = spawnSync('unzip', ['-Z1', join(folder, bundles[0])], { encoding: 'utf8', timeout: 10_000 });
    assert.equal(listing.status, 0, listing.stderr);
    const entries = listing.stdout.trim().split('\n');
    for (const entry of ['diagnostic-report.json', 'support-metadata.json', 'logs/collection-manifest.txt']) {
      assert.ok(entries.includes(entry), `${entry} in ${listing.stdout}`);
    }
    const diagnosis = spawnSync('unzip', ['-p', join(folder, bundles[0]), 'diagnostic-report.json'], { encoding: 'utf8', timeout: 10_000 });
    assert.ok(JSON.parse(diagnosis.stdout), diagnosis.stderr);
    await page.click('#network-diagnostic-dialog .network-diagnostic-ok');
    for (const [script, text] of tunnelScripts) writeFileSync(script, text);

    // Logout: back to the login page without the install banner (the helper is installed and
    // current), the tunnel stopped and the stored sign-in gone.
    await page.click('.nav-item[data-page="profile"]');
    await page.click('#btn-logout');
    await step('the login page after logout', () => page.waitForSelector('#page-login.active', { timeout: 60_000 }));
    assert.ok(!(await page.isVisible('#page-home.active')));
    assert.ok(!(await page.isVisible('#install-banner')), 'the install banner after logout');
    assert.ok(findFile(sandbox.machineRoot, 'ziti-identity.dpapi') === null, 'the device identity is deleted');
    const signedOut = await paste(`${linkCvcli} ocr run ${shellQuote(scan)}`);
    assert.notEqual(signedOut.code, 0);
    assert.ok(!/"success":\s*true/.test(signedOut.stdout), signedOut.stdout);

    // The desktop update: the release banner offers the package of the sandbox's update service
    // (the build's update host over HTTPS, signed with the key the client trusts). "下载" shows
    // its progress; the client verifies the package, hands it to the installer stand-in, which
    // notes it, and starts again: a new interface at the same port.
    const { manifest, packageFile, packageBytes } = sandbox.update;
    await waitText('#login-release-banner [data-release-download]', (text) => text === '下载', 'the update offer');
    assert.match(await textOf('#login-release-banner'), new RegExp(`最新 ${manifest.version.replaceAll('.', '\\.')}`));
    await page.click('#login-release-banner [data-release-download]');
    await step('the restart after the update', () =>
      page.waitForFunction(() => window.__releaseLabels.includes('正在重启'), null, { timeout: 60_000 }),
    );
    const labels = await page.evaluate(() => window.__releaseLabels);
    assert.ok(labels.includes('下载中') && labels.some((label) => /^下载 \d+%$/.test(label)) && labels.includes('安装中'), JSON.stringify(labels));
    const installed = join(sandbox.installerDir, basename(packageFile));
    const record = await step('the installer record', () =>
      waitFor(() => existsSync(join(sandbox.installerDir, 'installs.log')) && readFileSync(join(sandbox.installerDir, 'installs.log'), 'utf8'), 'the installer record'),
    );
    assert.equal(record, `${basename(packageFile)} mode=passive bytes=${packageBytes}\n`);
    assert.ok(readFileSync(installed).equals(readFileSync(packageFile)), 'the installer got the signed package');
    const restarted = await step('the client started again', () => sandbox.waitForEndpoint(sandbox.endpoint));
    assert.equal(restarted.port, sandbox.endpoint.port);
    // The old client starts the new one before it ends, so the new one may serve before the old
    // one's end reaches the sandbox, which only then follows the new one.
    await step('the old client ended', () => waitFor(() => sandbox.client.state().restarts > 0, 'the old client to end'));
    assert.equal(sandbox.client.state().restarts, 1);
    // The new client's interface, in a new tab as a person opens the address the sandbox prints.
    const ended = page;
    page = await context.newPage();
    watchPage(page);
    await ended.close();
    await page.goto(restarted.url);
    await step('the login page of the client started again', () => page.waitForSelector('#page-login.active', { timeout: 30_000 }));
    // The stand-in installs nothing: the client is still the old version and offers the update again.
    await waitText('#login-release-banner [data-release-download]', (text) => text === '下载', 'the update offered again');

    assert.deepEqual(
      problems.filter((problem) => !ALLOWED_PAGE_PROBLEMS.some((allowed) => allowed.test(problem))),
      [],
      'console errors or failed requests of the page',
    );
    process.stdout.write(`first-use road: ${((Date.now() - started) / 1000).toFixed(1)} s; page problems allowed: ${JSON.stringify(problems)}\n`);

    // On the Windows programs, signed in and connected again, the sandbox stops as a person's
    // Ctrl+C stops it: what it started ends in order (the client, the helper's service with its
    // tunnel, wine's own programs), so the wine session ends by itself, not by force.
    if (WINE) {
      const beforeLogin = opened().length;
      await page.click('#btn-login');
      const again = await step('the sign-in again', () => waitFor(() => opened()[beforeLogin], 'the system browser again'));
      let signedIn = await systemBrowser.follow(again);
      if (signedIn.form) signedIn = await systemBrowser.submit(signedIn.form, settings.account, process.env.CORVANE_SANDBOX_PASSWORD || settings.password);
      assert.equal(signedIn.status, 200, signedIn.body);
      await step('the home page again', () => page.waitForSelector('#page-home.active', { timeout: 30_000 }));
      await waitText('#hub-label', (text) => text === '已连接', 'connected after signing in again', 120_000);
      const said = [];
      const write = process.stderr.write;
      process.stderr.write = (chunk, ...rest) => {
        said.push(String(chunk));
        return write.call(process.stderr, chunk, ...rest);
      };
      const stopping = Date.now();
      try {
        await sandbox.stop();
      } finally {
        process.stderr.write = write;
      }
      process.stdout.write(`the stop while connected: ${((Date.now() - stopping) / 1000).toFixed(1)} s\n`);
      assert.doesNotMatch(said.join(''), /wine session did not end/, 'the stop while connected ended the wine session by force');
    }
  });
}

/** Every file named `name` below `folder` (links not followed). */
function findAll(folder, name) {
  const found = [];
  if (!existsSync(folder)) return found;
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isFile() && entry.name === name) found.push(path);
    else if (entry.isDirectory()) found.push(...findAll(path, name));
  }
  return found;
}
