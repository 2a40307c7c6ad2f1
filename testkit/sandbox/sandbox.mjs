#!/usr/bin/env node
// The local sandbox: the whole product on one simulated machine (docs/sandbox.md).
//
//   node testkit/sandbox/sandbox.mjs --build build/sandbox [--dir build/sandbox/run] [--headless]
//
// The sandbox runs in a user, network and process namespace of its own (`unshare`), whose network
// holds the tunnel's address range, so that the fake tunnel's DNS server answers where the helper
// looks for it; when the namespace's first process ends, every process of the sandbox ends with
// it. The addresses a person needs (the interface, the identity provider, the sign-in callback,
// the outside services) are carried to the same port numbers on this machine's loopback.
//
// The module also exports the pieces the end-to-end test drives: startIdentityProvider,
// startSandbox, runInNamespace, and the test helpers it shares with the browser sign-in test
// (SystemBrowser, forwardedHeaders, recordingBrowser, waitFor, stopChild).
import { spawn, spawnSync } from 'node:child_process';
import { generateKeyPairSync, createHash } from 'node:crypto';
import {
  appendFileSync,
  chmodSync,
  copyFileSync,
  existsSync,
  linkSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { createConnection, createServer as createNetServer } from 'node:net';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { userInfo } from 'node:os';

const here = dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = resolve(here, '..', '..');

/** The sandbox's settings (account, password, ports); CORVANE_SANDBOX_PASSWORD overrides the password. */
export function sandboxSettings() {
  const settings = JSON.parse(readFileSync(join(here, 'settings.json'), 'utf8'));
  if (process.env.CORVANE_SANDBOX_PASSWORD) settings.password = process.env.CORVANE_SANDBOX_PASSWORD;
  return settings;
}

// The tunnel's range inside the namespace: the helper's tunnel DNS server is its second address.
const NAMESPACE_SETUP =
  'ip link set lo up && { ip link add d0 type dummy 2>/dev/null || ip link add d0 type bridge; } && ' +
  'ip link set d0 up && ip addr add 100.64.10.1/24 dev d0 && ip addr add 100.64.10.2/24 dev d0';
export const TUNNEL_DNS = '100.64.10.2:53';

/** Whether this machine lets an unprivileged user make the sandbox's namespaces. */
export function namespacesAvailable() {
  if (!existsSync('/usr/bin/unshare')) return false;
  const probe = spawnSync('/usr/bin/unshare', ['-r', '-n', '-p', '-f', '--mount-proc', '/bin/sh', '-c', NAMESPACE_SETUP], {
    stdio: 'ignore',
    timeout: 10_000,
  });
  return probe.status === 0;
}

/** Runs `argv` as the first process of a fresh user, network and process namespace. */
export function runInNamespace(argv, options = {}) {
  return spawn(
    '/usr/bin/unshare',
    ['-r', '-n', '-p', '-f', '--mount-proc', '--kill-child', '/bin/sh', '-c', `${NAMESPACE_SETUP} && exec "$@"`, 'sh', ...argv],
    options,
  );
}

/** The kernel-object folder of a pipe namespace (docs/platform.md). */
export function objectNamespaceDir(name) {
  return join('/dev/shm/corvane-objects', name);
}

function shellQuote(text) {
  return /^[\w@%+=:,./-]+$/.test(text) ? text : `'${text.replace(/'/g, `'\\''`)}'`;
}

// ----------------------------------------------------------------------------- identity provider

const PAGE_ORIGIN = /^(http:\/\/corvane\.localhost(:\d+)?|corvane:\/\/localhost)$/;

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function loginPage(uid, error) {
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>Corvane 沙箱登录</title>
<style>body{font-family:sans-serif;max-width:22rem;margin:4rem auto}label{display:block;margin:.8rem 0 .2rem}
input{width:100%;padding:.4rem}button{margin-top:1rem;padding:.5rem 1.5rem}.error{color:#b00}</style></head>
<body><h1>Corvane 沙箱登录</h1>${error ? `<p class="error" id="error">${escapeHtml(error)}</p>` : ''}
<form method="post" action="/oidc/interaction/${escapeHtml(uid)}">
<label for="account">账号</label><input id="account" name="account" autocomplete="username" required>
<label for="password">密码</label><input id="password" name="password" type="password" autocomplete="current-password" required>
<button id="sign-in" type="submit">登录</button></form></body></html>`;
}

async function readForm(req, limit = 8192) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > limit) throw new Error('form too large');
  }
  return new URLSearchParams(body);
}

/**
 * A real OpenID Connect provider (oidc-provider) mounted at "/oidc" of `issuerOrigin`: the desktop
 * client as a public native client with PKCE, resource indicators with JWT access tokens, refresh
 * tokens rotated on every use, and a login page for the sandbox's account. With `proxied`, the
 * provider trusts forwarding headers (a test routes `issuerOrigin` to it). A test may give its own
 * `accounts` and a scripted user, `login()` → the account that signs in without the page.
 */
export async function startIdentityProvider({
  issuerOrigin,
  port = 0,
  proxied = false,
  settings = sandboxSettings(),
  accounts: accountIds = [settings.account],
  login,
  logFile,
  // refuseRenewal(indicator): true when tokens for that resource must not be renewed from a
  // refresh token (tests of a model session that needs a separate grant).
  refuseRenewal = () => false,
}) {
  const require = createRequire(join(REPO_ROOT, 'client-desktop', 'web', 'package.json'));
  const { default: Provider, errors } = await import(require.resolve('oidc-provider'));
  const { privateKey, publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = { ...privateKey.export({ format: 'jwk' }), kid: 'sandbox-1', use: 'sig', alg: 'RS256' };
  const accounts = new Map(
    accountIds.map((id) => [id, { name: id === settings.account ? settings.display_name : id, email: `${id}@corvane.example` }]),
  );
  const provider = new Provider(`${issuerOrigin}/oidc`, {
    jwks: { keys: [jwk] },
    clients: [
      {
        client_id: settings.desktop_client_id,
        application_type: 'native',
        token_endpoint_auth_method: 'none',
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
        redirect_uris: settings.callback_ports.map((p) => `http://localhost:${p}/callback`),
      },
      {
        // cvcli's own browser sign-in (standalone mode).
        client_id: settings.cvcli_client_id,
        application_type: 'native',
        token_endpoint_auth_method: 'none',
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
        redirect_uris: settings.cvcli_callback_ports.map((p) => `http://localhost:${p}/callback`),
      },
    ],
    pkce: { required: () => true },
    rotateRefreshToken: true,
    // Both clients keep their sign-in: a refresh token whenever the client may use one (cvcli asks
    // for offline access without a consent prompt).
    issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
    scopes: ['openid', 'offline_access', 'profile', 'email', 'roles', 'vpn:access', 'llm:invoke'],
    claims: { openid: ['sub'], profile: ['name'], email: ['email'] },
    findAccount: (_ctx, id) => {
      const account = accounts.get(id);
      return account && { accountId: id, claims: () => ({ sub: id, ...account }) };
    },
    clientBasedCORS: (_ctx, origin) => PAGE_ORIGIN.test(origin),
    interactions: { url: (_ctx, interaction) => `/oidc/interaction/${interaction.uid}` },
    features: {
      devInteractions: { enabled: false },
      resourceIndicators: {
        enabled: true,
        defaultResource: (_ctx, _client, oneOf) => oneOf,
        getResourceServerInfo: (ctx, indicator) => {
          if (ctx.oidc.params?.grant_type === 'refresh_token' && refuseRenewal(indicator)) {
            throw new errors.InvalidTarget('no renewal for this resource');
          }
          return { audience: indicator, scope: 'vpn:access llm:invoke', accessTokenFormat: 'jwt', accessTokenTTL: 3600 };
        },
      },
    },
    ttl: { AccessToken: 3600, IdToken: 3600, RefreshToken: 14 * 24 * 3600 },
  });
  provider.proxy = proxied;
  // What the provider refused, for the sandbox's log (never a token: the error's name and text).
  const refusals = [];
  for (const event of ['grant.error', 'authorization.error', 'server_error']) {
    provider.on(event, (_ctx, error) => {
      const line = `${new Date().toISOString()} ${event} ${error.name}: ${error.message} ${error.error_description ?? ''}`;
      refusals.push(line);
      if (refusals.length > 200) refusals.shift();
      if (logFile) appendFileSync(logFile, `${line}\n`);
    });
  }
  const handle = provider.callback();
  const logins = [];
  const server = createServer(async (req, res) => {
    if (!req.url.startsWith('/oidc/')) {
      res.writeHead(404).end();
      return;
    }
    // Mounted under /oidc, as the provider's own mounting rules expect.
    req.originalUrl = req.url;
    req.url = req.url.slice('/oidc'.length);
    if (!/^\/interaction\/[\w-]+$/.test(req.url)) return handle(req, res);
    try {
      const details = await provider.interactionDetails(req, res);
      if (details.prompt.name === 'login' && login) {
        await provider.interactionFinished(req, res, { login: { accountId: login() } }, { mergeWithLastSubmission: false });
        return;
      }
      if (details.prompt.name === 'login') {
        if (req.method !== 'POST') {
          res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(loginPage(details.uid));
          return;
        }
        const form = await readForm(req);
        const account = form.get('account') ?? '';
        if (!accounts.has(account) || form.get('password') !== settings.password) {
          res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(loginPage(details.uid, '账号或密码错误'));
          return;
        }
        logins.push(account);
        await provider.interactionFinished(req, res, { login: { accountId: account } }, { mergeWithLastSubmission: false });
        return;
      }
      // The sandbox's own client: consent to everything it asks for.
      const grant = details.grantId
        ? await provider.Grant.find(details.grantId)
        : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
      const missing = details.prompt.details;
      if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
      if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
      for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
        grant.addResourceScope(indicator, scopes.join(' '));
      }
      const grantId = await grant.save();
      await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
    } catch (error) {
      if (!res.headersSent) res.writeHead(400, { 'content-type': 'text/plain; charset=utf-8' });
      res.end(`sign-in failed: ${error.message}`);
    }
  });
  await new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(port, '127.0.0.1', done);
  });
  return {
    issuer: `${issuerOrigin}/oidc`,
    local: `http://127.0.0.1:${server.address().port}`,
    port: server.address().port,
    publicKeyPem: publicKey.export({ type: 'spki', format: 'pem' }),
    logins,
    refusals,
    close: () =>
      new Promise((done) => {
        server.closeAllConnections();
        server.close(done);
      }),
  };
}

// ----------------------------------------------------------------------------- the sandbox

function placeProgram(from, to) {
  rmSync(to, { force: true });
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
  }
  chmodSync(to, 0o755);
}

/** Reads the first line of a child's standard output (bounded). */
function firstLine(child, what, ms = 30_000) {
  return new Promise((resolveLine, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what} did not start within ${ms} ms`)), ms);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolveLine(line);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended with ${code} before it started`));
    });
  });
}

/** The first file named `name` below `folder` (links not followed). */
export function findFile(folder, name) {
  if (!existsSync(folder)) return null;
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isFile() && entry.name === name) return path;
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

/** The headers a proxy in front of the provider adds for `origin` (a test routes it to loopback). */
export function forwardedHeaders(origin) {
  const url = new URL(origin);
  return { 'x-forwarded-proto': url.protocol.slice(0, -1), 'x-forwarded-host': url.host };
}

/**
 * A person's system browser for tests: requests for `origin` reach the provider at `local` with
 * the forwarding headers and the provider's cookies; other addresses are fetched as they are.
 * Redirects are followed by hand, at most 20.
 */
export class SystemBrowser {
  constructor(origin, local) {
    this.origin = origin;
    this.local = local;
    this.cookies = new Map();
  }

  async request(url, init = {}) {
    const target = new URL(url);
    if (target.origin !== this.origin) return fetch(url, { ...init, redirect: 'manual' });
    const headers = { ...forwardedHeaders(this.origin), ...(init.headers ?? {}) };
    if (this.cookies.size) headers.cookie = [...this.cookies].map(([name, value]) => `${name}=${value}`).join('; ');
    const response = await fetch(`${this.local}${target.pathname}${target.search}`, { ...init, headers, redirect: 'manual' });
    for (const line of response.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const index = pair.indexOf('=');
      this.cookies.set(pair.slice(0, index).trim(), pair.slice(index + 1));
    }
    return response;
  }

  // Follows redirects from `url` (or the response of a form post) to a page: its address, status,
  // body and the address its form posts to, if it has one.
  async follow(url, init) {
    let current = url;
    let response = await this.request(current, init);
    for (let hop = 0; hop < 20; hop++) {
      const location = response.headers.get('location');
      if (!location) {
        const body = await response.text();
        const action = /<form method="post" action="([^"]+)"/.exec(body)?.[1];
        return { url: current, status: response.status, body, form: action && new URL(action, current).href };
      }
      current = new URL(location, current).href;
      response = await this.request(current);
    }
    throw new Error('too many redirects');
  }

  // Posts the provider's login form.
  async submit(form, account, password) {
    const body = new URLSearchParams({ account, password }).toString();
    return this.follow(form, { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body });
  }
}

/**
 * A default browser for the client (CORVANE_BROWSER = `script`) that notes every address it is
 * asked to open; `opened()` lists them, only whole lines, so a note still being written is never
 * read as half an address.
 */
export function recordingBrowser(folder) {
  const file = join(folder, 'opened.txt');
  const script = join(folder, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> ${shellQuote(file)}\n`);
  chmodSync(script, 0o755);
  const opened = () => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').slice(0, -1).filter(Boolean) : []);
  return { script, opened };
}

export async function waitFor(check, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await new Promise((done) => setTimeout(done, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function ended(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((done) => {
    const timer = setTimeout(() => done(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      done(true);
    });
  });
}

/** Stops a child (`signal`, then SIGKILL after `ms`); bounded. */
export async function stopChild(child, signal = 'SIGTERM', ms = 10_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  if (!(await ended(child, ms))) {
    child.kill('SIGKILL');
    await ended(child, ms);
  }
}

/**
 * Starts the sandbox in `dir` (its machine root, the client's program folder and its logs live
 * there): the identity provider, the outside services and the machine (corvane_sandbox_services),
 * and the desktop client. `bin`: the build's program folder. `issuerOrigin`: the identity
 * provider's origin as the client's interface was built with it; `idpPort`: its port (0: any);
 * `proxied`: the provider is reached through forwarding headers. `shell`: "headless" or
 * "window". `browser`: the client's default browser program (CORVANE_BROWSER), else the system's.
 */
export async function startSandbox({
  dir,
  bin,
  issuerOrigin,
  idpPort = 0,
  proxied = false,
  shell = 'headless',
  browser,
  pipeNamespace,
  settings = sandboxSettings(),
  tunnelDns = TUNNEL_DNS,
}) {
  const machineRoot = join(dir, 'machine');
  const appDir = join(machineRoot, 'Program Files', 'Corvane Zuro');
  const logDir = join(dir, 'logs');
  for (const folder of [machineRoot, appDir, logDir]) mkdirSync(folder, { recursive: true });
  placeProgram(join(bin, 'corvane_vpn_client'), join(appDir, 'corvane_vpn_client'));
  placeProgram(join(bin, 'corvane_vpn_helper'), join(appDir, 'corvane-vpn-helper.exe'));
  placeProgram(join(bin, 'cvcli'), join(appDir, 'cvcli'));
  placeProgram(join(bin, 'corvane_link_mcp'), join(appDir, 'corvane_link_mcp'));
  writeFileSync(join(appDir, 'wintun.dll'), 'wintun');

  // Every program of the sandbox sees the same simulated machine and nothing of the host's.
  // The user keeps the host account's name inside the namespace, so that programs started inside
  // and outside find the same profile.
  const user = process.env.CORVANE_SANDBOX_USER ?? userInfo().username;
  const machineEnv = {
    ...process.env,
    CORVANE_MACHINE_ROOT: machineRoot,
    CORVANE_PIPE_NAMESPACE: pipeNamespace,
    USERNAME: user,
    NO_COLOR: '1',
  };
  const profile = join(machineRoot, 'Users', user, 'AppData');
  for (const name of ['APPDATA', 'LOCALAPPDATA', 'USERPROFILE', 'ProgramData', 'SystemRoot', 'TMP', 'TEMP', 'CORVANE_SHELL']) {
    delete machineEnv[name];
  }
  machineEnv.APPDATA = join(profile, 'Roaming');
  machineEnv.LOCALAPPDATA = join(profile, 'Local');
  for (const folder of [machineEnv.APPDATA, machineEnv.LOCALAPPDATA]) mkdirSync(folder, { recursive: true });

  const stoppers = [];
  const stop = async () => {
    for (const step of stoppers.reverse()) await step().catch(() => {});
    stoppers.length = 0;
  };
  try {
    const idp = await startIdentityProvider({ issuerOrigin, port: idpPort, proxied, settings, logFile: join(logDir, 'identity-provider.log') });
    stoppers.push(() => idp.close());
    const keyFile = join(dir, 'provider-public-key.pem');
    writeFileSync(keyFile, idp.publicKeyPem);

    const servicesArgs = ['--issuer', idp.issuer, '--public-key', keyFile, '--app-dir', appDir, '--managed-domain', settings.managed_domain];
    if (tunnelDns) servicesArgs.push('--tunnel-dns', tunnelDns);
    const services = spawn(join(bin, 'corvane_sandbox_services'), servicesArgs, {
      env: machineEnv,
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    stoppers.push(async () => {
      services.stdin.end();
      await stopChild(services, 'SIGTERM', 5_000);
    });
    const addresses = JSON.parse(await firstLine(services, 'the sandbox services'));

    const endpointFile = join(dir, 'interface.json');
    rmSync(endpointFile, { force: true });
    const clientEnv = {
      ...machineEnv,
      CORVANE_SHELL: shell,
      CORVANE_HEADLESS_ENDPOINT_FILE: endpointFile,
      VITE_PROVISION_API: addresses.provisioning.replace(/\/+$/, ''),
      VITE_LLM_GATEWAY_URL: addresses.model_gateway.replace(/\/+$/, ''),
      VITE_MANAGED_DOMAIN: settings.managed_domain,
    };
    if (browser) clientEnv.CORVANE_BROWSER = browser;
    const client = spawn(join(appDir, 'corvane_vpn_client'), [], { env: clientEnv, cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
    const clientLog = [];
    client.stderr.on('data', (chunk) => {
      clientLog.push(chunk);
      if (clientLog.length > 2000) clientLog.shift();
    });
    stoppers.push(() => stopChild(client));
    let endpoint = null;
    if (shell === 'headless') {
      endpoint = await waitFor(
        () => {
          if (client.exitCode !== null) throw new Error(`the client ended with ${client.exitCode}: ${Buffer.concat(clientLog).toString().slice(-2000)}`);
          return existsSync(endpointFile) && JSON.parse(readFileSync(endpointFile, 'utf8'));
        },
        'the client',
        30_000,
      );
    }

    // cvcli in link mode: the client's broker descriptor, the simulated machine and the sandbox's
    // gateways; the uploads go to the sandbox's object store.
    const descriptor = await waitFor(() => findFile(machineEnv.APPDATA, 'cvcli_broker.json'), 'the broker descriptor', 30_000);
    const cvcliEnv = {
      CORVANE_MACHINE_ROOT: machineRoot,
      USERNAME: user,
      APPDATA: machineEnv.APPDATA,
      LOCALAPPDATA: machineEnv.LOCALAPPDATA,
      CORVANE_PIPE_NAMESPACE: pipeNamespace,
      CVCLI_OCR_BASE_URL: addresses.ocr_gateway.replace(/\/+$/, ''),
      CVCLI_ASR_BASE_URL: addresses.asr_gateway.replace(/\/+$/, ''),
      CORVANE_TEST_COS_ENDPOINT: addresses.cos_endpoint,
    };
    const cvcliCommand = [join(bin, 'corvane_sandbox_link_session'), descriptor, join(appDir, 'cvcli')];
    const wrapper = join(dir, 'cvcli');
    writeFileSync(
      wrapper,
      `#!/bin/sh\n# cvcli in link mode against this sandbox (docs/sandbox.md).\n${Object.entries(cvcliEnv)
        .map(([name, value]) => `export ${name}=${shellQuote(value)}\n`)
        .join('')}exec ${cvcliCommand.map(shellQuote).join(' ')} "$@"\n`,
    );
    chmodSync(wrapper, 0o755);
    // cvcli with its own browser sign-in at the sandbox's provider (`auth login` first).
    const standalone = join(dir, 'cvcli-standalone');
    const standaloneEnv = { ...cvcliEnv, CVCLI_AUTH_PROVIDER: 'standalone', CVCLI_AUTH_ISSUER: idp.issuer, CVCLI_AUTH_CLIENT_ID: settings.cvcli_client_id };
    writeFileSync(
      standalone,
      `#!/bin/sh\n# cvcli with its own sign-in at this sandbox's provider (docs/sandbox.md).\n${Object.entries(standaloneEnv)
        .map(([name, value]) => `export ${name}=${shellQuote(value)}\n`)
        .join('')}exec ${shellQuote(join(appDir, 'cvcli'))} "$@"\n`,
    );
    chmodSync(standalone, 0o755);
    return {
      dir,
      machineRoot,
      appDir,
      pipeNamespace,
      idp,
      addresses,
      client,
      clientLog: () => Buffer.concat(clientLog).toString(),
      endpoint,
      machineEnv,
      cvcliEnv,
      cvcliCommand,
      cvcliWrapper: wrapper,
      cvcliStandalone: standalone,
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

// ----------------------------------------------------------------------------- the launcher

/** Carries TCP connections from `port` on one side to a Unix socket reachable from both. */
function bridgeTcpToSocket(port, socketPath) {
  const server = createNetServer((incoming) => {
    const outgoing = createConnection(socketPath);
    incoming.pipe(outgoing).pipe(incoming);
    incoming.on('error', () => outgoing.destroy());
    outgoing.on('error', () => incoming.destroy());
  });
  return new Promise((done) => {
    server.once('error', (error) => done({ port, error }));
    server.listen(port, '127.0.0.1', () => done({ port, server }));
  });
}

function bridgeSocketToTcp(socketPath, port) {
  rmSync(socketPath, { force: true });
  const server = createNetServer((incoming) => {
    const outgoing = createConnection(port, '127.0.0.1');
    incoming.pipe(outgoing).pipe(incoming);
    incoming.on('error', () => outgoing.destroy());
    outgoing.on('error', () => incoming.destroy());
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(socketPath, () => done(server));
  });
}

function parseArgs(argv) {
  const args = { headless: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build') args.build = argv[++i];
    else if (argv[i] === '--dir') args.dir = argv[++i];
    else if (argv[i] === '--headless') args.headless = true;
    else if (argv[i] === '--inside') args.inside = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!args.build) throw new Error('usage: sandbox.mjs --build <build dir> [--dir <sandbox dir>] [--headless]');
  args.build = resolve(args.build);
  args.dir = resolve(args.dir ?? join(args.build, 'sandbox'));
  return args;
}

// Inside the namespace: everything runs here; the ports a person needs are offered as Unix
// sockets in <dir>/portal for the outside half to carry.
async function inside(args) {
  const settings = sandboxSettings();
  const shell = args.headless ? 'headless' : 'window';
  const sandbox = await startSandbox({
    dir: args.dir,
    bin: join(args.build, 'bin'),
    issuerOrigin: `http://localhost:${settings.identity_provider_port}`,
    idpPort: settings.identity_provider_port,
    shell,
    pipeNamespace: process.env.CORVANE_SANDBOX_PIPE_NAMESPACE,
    settings,
  });
  const ports = [settings.identity_provider_port, ...settings.callback_ports, ...sandbox.addresses.ports];
  if (sandbox.endpoint) ports.push(sandbox.endpoint.port);
  // The model proxy's port is chosen by the client; it is reached from inside (see the README).
  const portal = join(args.dir, 'portal');
  mkdirSync(portal, { recursive: true });
  const servers = [];
  for (const port of ports) servers.push(await bridgeSocketToTcp(join(portal, `${port}.sock`), port));
  // Written whole, then renamed into place: the outside half never reads half a file.
  const readyFile = join(args.dir, 'ready.json');
  writeFileSync(
    `${readyFile}.tmp`,
    JSON.stringify({
      ports,
      endpoint: sandbox.endpoint,
      addresses: sandbox.addresses,
      cvcli: sandbox.cvcliWrapper,
      cvcliStandalone: sandbox.cvcliStandalone,
    }),
  );
  renameSync(`${readyFile}.tmp`, readyFile);
  let stopping = false;
  const finish = async () => {
    if (stopping) return;
    stopping = true;
    for (const server of servers) server.close();
    await sandbox.stop();
    process.exit(0);
  };
  process.on('SIGTERM', finish);
  process.on('SIGINT', finish);
  process.stdin.on('end', finish);
  process.stdin.resume();
  sandbox.client.once('exit', (code) => {
    if (stopping) return;
    process.stderr.write(`the desktop client ended (${code}); stopping the sandbox\n${sandbox.clientLog().slice(-4000)}\n`);
    finish();
  });
}

/** Whether a sandbox answers on the identity provider's socket in `dir`'s portal. */
function sandboxRunning(dir, settings) {
  const socket = join(dir, 'portal', `${settings.identity_provider_port}.sock`);
  if (!existsSync(socket)) return Promise.resolve(false);
  return new Promise((done) => {
    const probe = createConnection(socket);
    const timer = setTimeout(() => {
      probe.destroy();
      done(false);
    }, 2_000);
    probe.once('connect', () => {
      clearTimeout(timer);
      probe.destroy();
      done(true);
    });
    probe.once('error', () => {
      clearTimeout(timer);
      done(false);
    });
  });
}

async function outside(args) {
  if (!namespacesAvailable()) {
    process.stderr.write('the sandbox needs unshare and ip, and user namespaces for this account\n');
    process.exit(2);
  }
  const settings = sandboxSettings();
  if (!args.headless && !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) args.headless = true;
  const pipeNamespace = `sandbox-${createHash('sha256').update(args.dir).digest('hex').slice(0, 12)}`;
  // A sandbox that still runs there keeps its folder.
  if (await sandboxRunning(args.dir, settings)) {
    process.stderr.write(`a sandbox already runs in ${args.dir}; stop it (Ctrl+C) first\n`);
    process.exit(2);
  }
  // A run that ended without its clean-up left state behind: start afresh. Only a folder that is
  // empty or an earlier sandbox's is removed.
  if (existsSync(args.dir) && readdirSync(args.dir).length && !existsSync(join(args.dir, 'machine'))) {
    process.stderr.write(`${args.dir} is not a sandbox folder; choose another --dir\n`);
    process.exit(2);
  }
  rmSync(args.dir, { recursive: true, force: true });
  rmSync(objectNamespaceDir(pipeNamespace), { recursive: true, force: true });
  mkdirSync(args.dir, { recursive: true });

  const forwardArgs = [process.execPath, fileURLToPath(import.meta.url), '--inside', '--build', args.build, '--dir', args.dir];
  if (args.headless) forwardArgs.push('--headless');
  const child = runInNamespace(forwardArgs, {
    env: { ...process.env, CORVANE_SANDBOX_PIPE_NAMESPACE: pipeNamespace, CORVANE_SANDBOX_USER: userInfo().username },
    // The sandbox stops when this launcher ends in any way: its standard input then ends.
    stdio: ['pipe', 'inherit', 'inherit'],
    detached: true,
  });
  const bridges = [];
  let cleaned = false;
  const cleanUp = async () => {
    if (cleaned) return;
    cleaned = true;
    for (const bridge of bridges) bridge.server?.close();
    if (child.exitCode === null) {
      // unshare itself waits out a polite signal: the sandbox's first process gets it.
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        child.kill('SIGTERM');
      }
      if (!(await ended(child, 20_000))) child.kill('SIGKILL');
      await ended(child, 5_000);
    }
    rmSync(objectNamespaceDir(pipeNamespace), { recursive: true, force: true });
    rmSync(join(args.dir, 'portal'), { recursive: true, force: true });
  };
  const stopAndExit = async (code) => {
    await cleanUp();
    process.exit(code);
  };
  process.on('SIGINT', () => stopAndExit(0));
  process.on('SIGTERM', () => stopAndExit(0));
  child.once('exit', (code) => {
    if (!cleaned) {
      process.stderr.write(`the sandbox ended (${code})\n`);
      stopAndExit(code ?? 1);
    }
  });

  const readyFile = join(args.dir, 'ready.json');
  const ready = await waitFor(() => existsSync(readyFile) && JSON.parse(readFileSync(readyFile, 'utf8')), 'the sandbox', 90_000);
  for (const port of ready.ports) bridges.push(await bridgeTcpToSocket(port, join(args.dir, 'portal', `${port}.sock`)));
  const busy = bridges.filter((bridge) => bridge.error).map((bridge) => bridge.port);

  const lines = [
    '',
    'Corvane Zuro sandbox is running (Ctrl+C stops it and removes what it started).',
    '',
    ready.endpoint
      ? `  Interface (open in a browser on this machine):\n    ${ready.endpoint.url}`
      : '  Interface: the desktop client window',
    `  Sign-in account: ${settings.account}    password: ${settings.password}`,
    `    (identity provider http://localhost:${settings.identity_provider_port}/oidc)`,
    '  cvcli in link mode against the sandbox gateways (after signing in and connecting):',
    `    ${shellQuote(ready.cvcli)} ocr run <file>`,
    '  cvcli with its own sign-in at the sandbox provider (same account):',
    `    ${shellQuote(ready.cvcliStandalone)} auth login`,
    `  Sandbox folder: ${args.dir}`,
  ];
  if (busy.length) lines.push(`  Not reachable from this machine (port taken here): ${busy.join(', ')}`);
  process.stdout.write(`${lines.join('\n')}\n\n`);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = parseArgs(process.argv.slice(2));
  (args.inside ? inside(args) : outside(args)).catch((error) => {
    process.stderr.write(`sandbox: ${error.stack ?? error}\n`);
    process.exit(1);
  });
}
