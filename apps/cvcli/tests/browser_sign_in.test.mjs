// `cvcli auth login` against a real OpenID Connect provider (the local sandbox's oidc-provider:
// PKCE required, resource indicators with JWT access tokens, refresh tokens rotated on every use),
// with the scripted system browser (the sandbox's SystemBrowser, which fills the provider's login
// form) following the authorization address that cvcli handed to its browser program; then several
// cvcli processes at once, each refreshing its service token from the one rotating refresh token,
// against a gateway stand-in that checks the provider's signature on every access token; then the
// sign-out, which revokes the refresh token at the provider, also when the revocation fails.
//
// cvcli listens on its fixed callback ports 19826-19828: the test runs itself again in a user,
// network and process namespace of its own (runTestFileInNamespace), so that it meets neither
// another test nor a sandbox on this machine. Paths come from the environment that ctest sets
// (CVCLI_BINARY, FAKE_BROWSER_BINARY). Run by scripts/wine-run --driver, the programs are the
// Windows build's, each started through CORVANE_WINE, and every host path they get names the file
// on wine's drive Z:. The test's folder carries a blank and Chinese characters, and so do the
// program's arguments: they pass the command line, the environment and the file system.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createPublicKey, verify } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  SystemBrowser,
  namespacesAvailable,
  runTestFileInNamespace,
  sandboxSettings,
  startIdentityProvider,
  waitFor,
  windowsProfileEnv,
} from '../../../testkit/sandbox/sandbox.mjs';

const cvcli = process.env.CVCLI_BINARY;
const browserProgram = process.env.FAKE_BROWSER_BINARY;
const wine = process.env.CORVANE_WINE;
const INSIDE = process.env.CVCLI_SIGN_IN_PIPE_NAMESPACE;
const missing = !cvcli || !browserProgram ? 'CVCLI_BINARY or FAKE_BROWSER_BINARY not set' : false;

// The provider's address inside the namespace (a forwarder, see below) and its own port, how long
// the forwarder holds a token request, and how long one cvcli run may take (wine starts a program
// in about a second, a loaded machine takes longer).
const IDP_PORT = 17600;
const PROVIDER_PORT = 17601;
const TOKEN_DELAY_MS = 250;
const RUN_MS = 60_000;
const OCR_AUDIENCE = 'https://api.corvane.ai/my-ocr-app';
const ASR_AUDIENCE = 'https://asr.corvane.ai/api';

const programPath = (path) => (wine ? 'Z:' + path.replaceAll('/', '\\') : path);
const launch = (program, args) => (wine ? [wine, [program, ...args]] : [program, args]);

if (!INSIDE) {
  test('cvcli browser sign-in, in a namespace of its own', { skip: missing || (!namespacesAvailable() && 'no user and network namespaces'), timeout: 290_000 }, async () => {
    const { code, output } = await runTestFileInNamespace(fileURLToPath(import.meta.url), 'CVCLI_SIGN_IN_PIPE_NAMESPACE', 'cvcli-sign-in', 280_000);
    process.stdout.write(output);
    assert.equal(code, 0, 'the cvcli sign-in failed (output above)');
  });
}

/** Runs cvcli with `args` to its end (bounded): exit code and both streams as UTF-8 text. */
function run(env, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(...launch(cvcli, args), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      const said = Buffer.concat([...out, ...err]).toString('utf8');
      reject(new Error(`cvcli ${args.join(' ')} did not end within ${RUN_MS} ms; its output: ${JSON.stringify(said)}`));
    }, RUN_MS);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, out: Buffer.concat(out).toString('utf8'), err: Buffer.concat(err).toString('utf8') });
    });
  });
}

// wine gives its programs the profile folders of the registry (HKCU\Volatile Environment) in place
// of the environment's: the entries are pointed at the test's folders.
function setWineProfileFolders(env) {
  for (const name of ['APPDATA', 'LOCALAPPDATA']) {
    const reg = spawnSync(wine, ['reg', 'add', 'HKCU\\Volatile Environment', '/v', name, '/d', env[name], '/f'], {
      stdio: 'ignore',
      timeout: RUN_MS,
    });
    assert.equal(reg.status, 0, `reg add ${name}: ${reg.error ?? reg.status}`);
  }
}

/** The claims of an RS256 JWT signed with `publicKeyPem`, or null when its signature is wrong. */
function verifiedClaims(token, publicKeyPem) {
  const [header, payload, signature] = (token ?? '').split('.');
  if (!signature) return null;
  const signed = verify('RSA-SHA256', Buffer.from(`${header}.${payload}`), createPublicKey(publicKeyPem), Buffer.from(signature, 'base64url'));
  return signed ? JSON.parse(Buffer.from(payload, 'base64url').toString('utf8')) : null;
}

/**
 * The provider's address as cvcli and the browser reach it: every request goes on to the provider
 * unchanged, a token request after TOKEN_DELAY_MS, so that the refreshes of processes started
 * together overlap unless cvcli orders them. It notes the refresh tokens the provider issues and
 * the revocation requests it receives; `revocation` decides what becomes of those: 'pass' (to the
 * provider), 'error' (answered 503 here), 'hold' (never answered) or 'unreachable' (the discovery
 * document names a port where nothing listens).
 */
async function startForwarder(port, providerPort) {
  const state = { revocation: 'pass', refreshTokens: [], revocations: [], held: [], closedPort: 0 };
  const forward = (req, res, { body, transform } = {}) => {
    const upstream = httpRequest({ host: '127.0.0.1', port: providerPort, method: req.method, path: req.url, headers: req.headers }, (reply) => {
      if (!transform) {
        res.writeHead(reply.statusCode, reply.headers);
        reply.pipe(res);
        return;
      }
      const chunks = [];
      reply.on('data', (chunk) => chunks.push(chunk));
      reply.on('end', () => {
        const text = transform(Buffer.concat(chunks).toString('utf8'));
        const headers = { ...reply.headers, 'content-length': Buffer.byteLength(text) };
        delete headers['transfer-encoding'];
        res.writeHead(reply.statusCode, headers).end(text);
      });
    });
    upstream.on('error', () => res.destroy());
    if (body === undefined) req.pipe(upstream);
    else upstream.end(body);
  };
  const readBody = async (req) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    return Buffer.concat(chunks);
  };
  const server = createServer(async (req, res) => {
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path === '/oidc/token') {
      await new Promise((done) => setTimeout(done, TOKEN_DELAY_MS));
      forward(req, res, {
        transform: (text) => {
          const issued = (() => { try { return JSON.parse(text).refresh_token; } catch { return undefined; } })();
          if (issued) state.refreshTokens.push(issued);
          return text;
        },
      });
      return;
    }
    if (req.method === 'POST' && path === '/oidc/token/revocation') {
      const body = await readBody(req);
      state.revocations.push(Object.fromEntries(new URLSearchParams(body.toString('utf8'))));
      if (state.revocation === 'error') {
        res.writeHead(503, { 'content-type': 'application/json' }).end('{"error":"temporarily_unavailable"}');
      } else if (state.revocation === 'hold') {
        state.held.push(res);
      } else {
        forward(req, res, { body });
      }
      return;
    }
    if (req.method === 'GET' && path === '/oidc/.well-known/openid-configuration' && state.revocation === 'unreachable') {
      forward(req, res, {
        transform: (text) => {
          const document = JSON.parse(text);
          document.revocation_endpoint = `http://127.0.0.1:${state.closedPort}/oidc/token/revocation`;
          return JSON.stringify(document);
        },
      });
      return;
    }
    forward(req, res);
  });
  await new Promise((done) => server.listen(port, '127.0.0.1', done));
  // A port that was free a moment ago: nothing listens there.
  const probe = createServer();
  await new Promise((done) => probe.listen(0, '127.0.0.1', done));
  state.closedPort = probe.address().port;
  await new Promise((done) => probe.close(done));
  return {
    origin: `http://127.0.0.1:${port}`,
    state,
    close: () =>
      new Promise((done) => {
        for (const held of state.held) held.destroy();
        server.closeAllConnections();
        server.close(done);
      }),
  };
}

/** A refresh grant with `token` at the provider, as cvcli would send it: the reply's status and body. */
async function refreshWith(origin, clientId, token) {
  const form = new URLSearchParams({ grant_type: 'refresh_token', client_id: clientId, refresh_token: token, resource: OCR_AUDIENCE });
  const reply = await fetch(`${origin}/oidc/token`, { method: 'POST', body: form });
  return { status: reply.status, body: await reply.json() };
}

/**
 * The OCR and speech gateways' status routes: a request passes only with a bearer token that the
 * provider signed, for the route's audience, from the provider's issuer, not expired.
 */
async function startGateway(idp) {
  const seen = [];
  const routes = [
    { prefix: '/ocr/v1/jobs/', audience: OCR_AUDIENCE },
    { prefix: '/asr/api/v1/tasks/', audience: ASR_AUDIENCE },
  ];
  const server = createServer((req, res) => {
    const route = routes.find((r) => req.url.startsWith(r.prefix));
    const claims = verifiedClaims(/^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1], idp.publicKeyPem);
    const accepted =
      route && claims && claims.iss === idp.issuer && claims.aud === route.audience && claims.exp > Date.now() / 1000;
    seen.push({ path: req.url, accepted: Boolean(accepted), jti: claims?.jti, sub: claims?.sub });
    if (!accepted) {
      res.writeHead(401, { 'content-type': 'application/json' }).end('{"detail":"token refused"}');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' }).end('{"status":"running"}');
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { seen, ocr: `${base}/ocr`, asr: `${base}/asr`, close: () => new Promise((done) => server.close(done)) };
}

test('sign-in against oidc-provider, parallel refreshes of the rotating token, sign-out with revocation', { skip: missing || (!INSIDE && 'runs in a namespace of its own'), timeout: 250_000 }, async (t) => {
  const settings = sandboxSettings();
  const root = mkdtempSync(join(tmpdir(), 'cvcli sign-in 登录 '));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const forwarder = await startForwarder(IDP_PORT, PROVIDER_PORT);
  t.after(() => forwarder.close());
  const idp = await startIdentityProvider({ issuerOrigin: forwarder.origin, port: PROVIDER_PORT, settings });
  t.after(() => idp.close());
  const gateway = await startGateway(idp);
  t.after(() => gateway.close());

  const machine = join(root, 'machine');
  const profile = windowsProfileEnv(machine, 'tester');
  for (const name of ['APPDATA', 'LOCALAPPDATA']) mkdirSync(profile[name], { recursive: true });
  const browserLog = join(root, '浏览器 记录.txt');
  const env = { ...process.env, CORVANE_PIPE_NAMESPACE: INSIDE };
  for (const [name, value] of Object.entries(profile)) env[name] = programPath(value);
  Object.assign(env, {
    CORVANE_MACHINE_ROOT: programPath(machine),
    CVCLI_AUTH_ISSUER: idp.issuer,
    CVCLI_AUTH_CLIENT_ID: settings.cvcli_client_id,
    CVCLI_OCR_BASE_URL: gateway.ocr,
    CVCLI_ASR_BASE_URL: gateway.asr,
    // The browser program notes the address and leaves it to the test's browser.
    CORVANE_BROWSER: programPath(browserProgram),
    CORVANE_FAKE_BROWSER_MODE: 'ignore',
    CORVANE_FAKE_BROWSER_RECORD: programPath(browserLog),
  });
  if (wine) setWineProfileFolders(env);

  // The login waits for the browser; the user first mistypes the password.
  const login = run(env, ['auth', 'login']);
  const url = await waitFor(() => existsSync(browserLog) && readFileSync(browserLog, 'utf8').split('\n')[0], 'the browser program', RUN_MS);
  const authorization = new URL(url);
  assert.equal(authorization.origin + authorization.pathname, `${idp.issuer}/auth`);
  assert.equal(authorization.searchParams.get('code_challenge_method'), 'S256');
  assert.deepEqual(authorization.searchParams.getAll('resource'), [OCR_AUDIENCE, ASR_AUDIENCE]);
  const redirect = new URL(authorization.searchParams.get('redirect_uri'));
  assert.ok(settings.cvcli_callback_ports.includes(Number(redirect.port)), redirect.href);

  const browser = new SystemBrowser(forwarder.origin, forwarder.origin);
  const page = await browser.follow(url);
  assert.ok(page.form, `no login form: ${page.status} ${page.body}`);
  const refused = await browser.submit(page.form, settings.account, 'not-the-password');
  assert.match(refused.body, /账号或密码错误/);
  const done = await browser.submit(refused.form, settings.account, settings.password);
  assert.equal(new URL(done.url).origin, redirect.origin, `the provider stopped at ${done.url}: ${done.status} ${done.body}`);
  assert.equal(done.status, 200);
  assert.equal(done.body, '登录完成，可以关闭此窗口。');

  const signedIn = await login;
  assert.equal(signedIn.code, 0, signedIn.err);
  assert.equal(signedIn.err, '');
  // The ID token carries the profile scope's name; cvcli asks for no email scope, so no account line.
  assert.equal(signedIn.out, `登录成功。\n\n用户：${settings.display_name}\n状态：已登录\n已验证服务：ocr、asr\n`);
  assert.deepEqual(idp.logins, [settings.account]);

  const status = await run(env, ['auth', 'status', '--json']);
  assert.equal(status.code, 0, status.err);
  const summary = JSON.parse(status.out);
  assert.equal(summary.logged_in, true);
  assert.equal(summary.provider, 'standalone');
  assert.equal(summary.user.user_id, settings.account);

  // Six processes at once, each with one refresh from the shared, rotating refresh token: a token
  // used twice would make the provider revoke the whole grant.
  const tasks = ['任务 一', 'T-2', '任务 三'];
  const runs = await Promise.all([
    ...tasks.map((task) => run(env, ['ocr', 'status', task])),
    ...tasks.map((task) => run(env, ['asr', 'status', task])),
  ]);
  runs.forEach((r, i) => {
    const task = tasks[i % tasks.length];
    assert.equal(r.code, 0, `run ${i}: ${r.err}`);
    assert.equal(r.out, `任务编号：${task}\n状态：running\n`);
  });
  assert.deepEqual(idp.refusals, []);
  const served = gateway.seen.filter((s) => s.accepted);
  assert.equal(served.length, 6, JSON.stringify(gateway.seen));
  assert.equal(new Set(served.map((s) => s.jti)).size, 6);
  assert.ok(served.every((s) => s.sub === settings.account));
  assert.ok(gateway.seen.some((s) => s.path === `/ocr/v1/jobs/${encodeURIComponent('任务 一')}`), JSON.stringify(gateway.seen));

  // The session survived the rotations: one more refresh passes.
  const after = await run(env, ['ocr', 'status', 'T-4']);
  assert.equal(after.code, 0, after.err);
  assert.deepEqual(idp.refusals, []);

  // Sign-out revokes the refresh token at the provider: a copy taken before it no longer refreshes.
  const copy = forwarder.state.refreshTokens.at(-1);
  assert.ok(copy, 'the provider issued no refresh token');
  const logout = await run(env, ['auth', 'logout']);
  assert.equal(logout.code, 0, logout.err);
  assert.equal(logout.out, '已退出登录。\n');
  assert.equal(logout.err, '');
  assert.deepEqual(forwarder.state.revocations, [{ token: copy, token_type_hint: 'refresh_token', client_id: settings.cvcli_client_id }]);
  const replay = await refreshWith(forwarder.origin, settings.cvcli_client_id, copy);
  assert.equal(replay.status, 400, JSON.stringify(replay.body));
  assert.equal(replay.body.error, 'invalid_grant');
  const signedOut = await run(env, ['ocr', 'status', 'T-5']);
  assert.equal(signedOut.code, 10);
  assert.match(signedOut.err, /错误码：AUTH_NOT_LOGGED_IN\n$/);

  // A revocation the provider answers with an error, whose endpoint cannot be reached, or that it
  // never answers: the sign-out still ends (the last within the client's time-out of 1 s, which
  // CVCLI_TIMEOUT_SECONDS sets) and clears the local sign-in; it warns without naming the token.
  for (const mode of ['error', 'unreachable', 'hold']) {
    const urls = () => (existsSync(browserLog) ? readFileSync(browserLog, 'utf8').split('\n').filter(Boolean) : []);
    const seen = urls().length;
    const again = run(env, ['auth', 'login']);
    const next = await waitFor(() => urls()[seen], 'the browser program', RUN_MS);
    const fresh = new SystemBrowser(forwarder.origin, forwarder.origin);
    const form = (await fresh.follow(next)).form;
    assert.ok(form, `${mode}: no login form`);
    assert.equal((await fresh.submit(form, settings.account, settings.password)).status, 200);
    assert.equal((await again).code, 0, `${mode}: the sign-in failed`);

    const token = forwarder.state.refreshTokens.at(-1);
    const asked = forwarder.state.revocations.length;
    const held = forwarder.state.held.length;
    forwarder.state.revocation = mode;
    const ended = await run({ ...env, CVCLI_TIMEOUT_SECONDS: '1' }, ['auth', 'logout']);
    forwarder.state.revocation = 'pass';
    assert.equal(ended.code, 0, `${mode}: ${ended.err}`);
    assert.equal(ended.out, '已退出登录。\n');
    assert.match(ended.err, /^警告：未能在身份提供方吊销 refresh token（.+）；本机登录态已清除。\n$/, mode);
    assert.ok(!ended.err.includes(token), `${mode}: the warning names the token`);
    assert.equal(forwarder.state.revocations.length, asked + (mode === 'unreachable' ? 0 : 1), mode);
    // The provider still held the request when the sign-out had ended.
    if (mode === 'hold') assert.equal(forwarder.state.held.length, held + 1);
    const status = await run(env, ['auth', 'status', '--json']);
    assert.equal(status.code, 0, status.err);
    assert.equal(JSON.parse(status.out).logged_in, false, mode);
  }
});
