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
  readlinkSync,
  renameSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { createConnection, createServer as createNetServer } from 'node:net';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { userInfo } from 'node:os';
import { builtUpdateKeys, mountOver, stampUpdateKey, startUpdateService, trustedHost, updateKeySetting } from './update_service.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = resolve(here, '..', '..');

/** The sandbox's settings (account, password, ports); CORVANE_SANDBOX_PASSWORD overrides the password. */
export function sandboxSettings() {
  const settings = JSON.parse(readFileSync(join(here, 'settings.json'), 'utf8'));
  if (process.env.CORVANE_SANDBOX_PASSWORD) settings.password = process.env.CORVANE_SANDBOX_PASSWORD;
  return settings;
}

// The tunnel's range inside the namespace: the helper's tunnel DNS server is its second address.
// Ports chosen by the kernel inside (every service's) come from a range below
// this machine's ephemeral range (32768-60999), so that carried out to the same numbers they never
// meet a connection of another program waiting out its TIME-WAIT there.
export const NAMESPACE_PORT_RANGE = [20000, 29999];
// The DNS server's address is the only one of an interface of its own: wine binds a UDP socket
// bound to an interface's address to that interface and the any-address, so its replies leave
// from the interface's first address, which a resolver that asked 100.64.10.2 ignores.
const addDevice = (name) => `{ ip link add ${name} type dummy 2>/dev/null || ip link add ${name} type bridge; } && ip link set ${name} up`;
const NAMESPACE_SETUP =
  `ip link set lo up && ${addDevice('d0')} && ip addr add 100.64.10.1/24 dev d0 && ` +
  `${addDevice('d1')} && ip addr add 100.64.10.2/32 dev d1 && ` +
  // Every address of the range reaches this namespace's own listeners, as the tunnel carries
  // the applications' addresses to their services.
  'ip route add local 100.64.10.0/24 dev lo && ' +
  `echo '${NAMESPACE_PORT_RANGE.join(' ')}' > /proc/sys/net/ipv4/ip_local_port_range`;
export const TUNNEL_DNS = '100.64.10.2:53';

/** The shared answers of the fake services (testkit/contracts). */
export function contract(name) {
  return JSON.parse(readFileSync(join(REPO_ROOT, 'testkit', 'contracts', name), 'utf8'));
}

/** Whether this machine lets an unprivileged user make the sandbox's namespaces. */
export function namespacesAvailable() {
  return probeNamespaces().available;
}

/** The namespace probe of namespacesAvailable, with the signal that ended it when one did. */
function probeNamespaces() {
  if (!existsSync('/usr/bin/unshare')) return { available: false };
  const probe = spawnSync('/usr/bin/unshare', ['-r', '-n', '-p', '-f', '--mount-proc', '/bin/sh', '-c', NAMESPACE_SETUP], {
    stdio: 'ignore',
    timeout: 10_000,
  });
  return { available: probe.status === 0, signal: probe.error ? null : probe.signal };
}

/** Runs `argv` as the first process of a fresh user, network and process namespace. */
export function runInNamespace(argv, options = {}) {
  return spawn(
    '/usr/bin/unshare',
    ['-r', '-n', '-p', '-f', '--mount-proc', '--kill-child', '/bin/sh', '-c', `${NAMESPACE_SETUP} && exec "$@"`, 'sh', ...argv],
    options,
  );
}

/**
 * Runs the test file `file` again as the first process of a namespace of its own, with
 * `insideVariable` set to the pipe namespace it is to use; bounded by `ms` (killing unshare ends
 * the namespace and everything in it), behind the `wrapper` program when given (xvfb-run) and with
 * `env` added. Answers the exit code and the output. Tests that bind
 * fixed loopback ports (the sign-in callback ports, the model proxy's) run this way, so that they
 * meet neither each other nor a sandbox that runs on this machine.
 */
export async function runTestFileInNamespace(file, insideVariable, prefix, ms, { wrapper = [], env: extraEnv = {} } = {}) {
  const pipeNamespace = `${prefix}-${process.pid}`;
  // Run as a plain program: the test runner's own context would make it skip the file.
  const env = { ...process.env, ...extraEnv, [insideVariable]: pipeNamespace };
  delete env.NODE_TEST_CONTEXT;
  const child = runInNamespace([...wrapper, process.execPath, '--test-reporter=spec', file], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const code = await new Promise((done) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), ms);
    child.on('exit', (exitCode) => {
      clearTimeout(timer);
      done(exitCode);
    });
  });
  // The namespace's processes are gone with it; its pipe folder is the caller's to remove.
  rmSync(objectNamespaceDir(pipeNamespace), { recursive: true, force: true });
  return { code, output };
}

/** The kernel-object folder of a pipe namespace (docs/platform.md). */
export function objectNamespaceDir(name) {
  return join('/dev/shm/corvane-objects', name);
}

export function shellQuote(text) {
  return /^[\w@%+=:,./-]+$/.test(text) ? text : `'${text.replace(/'/g, `'\\''`)}'`;
}

// A person's shell: none of the variables that the tests or their runner set for the programs.
const PERSON_ENV = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^(CORVANE_|CVCLI_|WINE|TMPDIR$)/.test(name)));

/**
 * Runs `line` as a person pasting it into a shell does (/bin/sh -c, a person's environment with
 * `env` over it, in folder `cwd`), without blocking this process's event loop. Answers the child
 * and `result`, which settles when the child ends with its exit code (or the signal that ended
 * it), its output, and `timedOut` when it was ended after `ms`.
 */
export function pasteIntoShell(line, { ms = 60_000, cwd, env = {} } = {}) {
  const child = spawn('/bin/sh', ['-c', line], { cwd, env: { ...PERSON_ENV, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const result = new Promise((done) => {
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, ms);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      done({ code: code ?? signal, stdout, stderr, timedOut });
    });
  });
  return { child, result };
}

/**
 * Writes `file`, a shell script that runs `argv` (with the script's own arguments after it) with
 * the variables of `env` added to the caller's environment. The variables go through `env` as
 * arguments, so that a name a shell cannot assign (ProgramFiles(x86)) reaches the program too;
 * each name=value is quoted whole, so that a value reaches it unchanged whatever it holds.
 */
export function writeProgramScript(file, comment, env, argv) {
  const assignments = Object.entries(env).map(([name, value]) => {
    if (!/^[^=\0-][^=\0]*$/.test(name)) throw new Error(`${file}: ${JSON.stringify(name)} cannot name a variable`);
    if (typeof value !== 'string' || value.includes('\0')) throw new Error(`${file}: the value of ${name} is no text: ${value}`);
    return shellQuote(`${name}=${value}`);
  });
  // env would take a program named name=value for one more variable.
  if (argv[0].includes('=')) throw new Error(`${file}: env cannot start ${argv[0]}`);
  const lines = ['exec /usr/bin/env', ...assignments, ...argv.map(shellQuote)];
  writeFileSync(file, `#!/bin/sh\n# ${comment}\n${lines.join(' \\\n  ')} "$@"\n`);
  chmodSync(file, 0o755);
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
 * tokens rotated on every use, token revocation, and a login page for the sandbox's account. With
 * `proxied`, the provider trusts forwarding headers (a test routes `issuerOrigin` to it). A test may
 * give its own `accounts` and a scripted user, `login()` → the account that signs in without the
 * page.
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
      // RFC 7009, named in the discovery document: a signed-out client revokes its refresh token.
      revocation: { enabled: true },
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

// The release service's port (the sandbox preset's CORVANE_RELEASE_SERVICE_URL).
export const RELEASE_SERVICE_PORT = 18080;
// The folder of a build that holds its update signing key (scripts/run makes it).
export const UPDATE_KEY_FOLDER = 'update-signing';

/** The addresses of the catalogue's applications that lie in the managed domain. */
export function managedAppAddresses(domain) {
  const urls = [];
  for (const app of contract('app_catalogue.json')) {
    const actions = app.platform_actions ?? {};
    for (const url of [app.launch_url, actions.windows?.target, actions.windows?.fallback_url, actions.web?.target, actions.web?.fallback_url]) {
      if (typeof url !== 'string') continue;
      const parsed = new URL(url);
      if (parsed.hostname.endsWith(`.${domain}`)) urls.push({ app, url: parsed });
    }
  }
  return urls;
}

function appPage(title, text) {
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title></head>
<body><h1 id="app-title">${escapeHtml(title)}</h1><p id="app-text">${escapeHtml(text)}</p></body></html>`;
}

/**
 * The pages behind the catalogue's applications, on every address of the namespace (the tunnel's
 * range included) at the ports their addresses name: "/<app id>/..." shows that application's
 * page. The same server is the release service (the sandbox preset builds the interface with it):
 * GET "/api/v1/releases/check" answers the release policy of the shared contract to the
 * interface's origin, and "/releases/<version>" shows its release notes.
 */
async function startAppPages(domain) {
  const catalogue = contract('app_catalogue.json');
  const ports = [...new Set([RELEASE_SERVICE_PORT, ...managedAppAddresses(domain).map(({ url }) => Number(url.port || 80))])];
  const handler = (req, res) => {
    const url = new URL(req.url, 'http://page');
    if (url.pathname === '/api/v1/releases/check') {
      const origin = req.headers.origin;
      const cors = origin && PAGE_ORIGIN.test(origin) ? { 'access-control-allow-origin': origin, vary: 'Origin' } : {};
      if (req.method !== 'GET') {
        res.writeHead(405, cors).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store', ...cors }).end(JSON.stringify(contract('release_policy.json')));
      return;
    }
    const [first, second] = url.pathname.split('/').filter(Boolean);
    const app = catalogue.find((entry) => entry.id === first);
    let page = null;
    if (app) page = appPage(app.name, `Corvane sandbox application: ${app.name} (${app.id})`);
    else if (first === 'releases' && second) page = appPage(`Corvane Lumaro ${second}`, `Release notes of ${second} (sandbox)`);
    if (!page || req.method !== 'GET') {
      res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page);
  };
  const servers = [];
  for (const port of ports) {
    const server = createServer(handler);
    await new Promise((done, fail) => {
      server.once('error', fail);
      server.listen(port, '0.0.0.0', done);
    });
    servers.push(server);
  }
  return {
    ports,
    close: async () => {
      for (const server of servers) {
        server.closeAllConnections();
        await new Promise((done) => server.close(done));
      }
    },
  };
}

// Where the provider's https front listens inside the namespace (the update service has 127.0.0.1).
const PROVIDER_FRONT_ADDRESS = '127.0.0.2';

/**
 * The provider's `origin` (https) inside the namespace, as a proxy in front of the provider at
 * `local` answers it: TLS with a certificate the namespace trusts, the host named in its hosts
 * file, every request passed on with the forwarding headers.
 */
async function startProviderFront({ folder, origin, local }) {
  const url = new URL(origin);
  const tls = trustedHost({ folder, host: url.hostname, address: PROVIDER_FRONT_ADDRESS });
  const server = createHttpsServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    // A path of this origin only: nothing a request says sends it elsewhere.
    if (!req.url.startsWith('/')) {
      res.writeHead(400).end();
      return;
    }
    const upstream = httpRequest(`${local}${req.url}`, { method: req.method, headers: { ...req.headers, ...forwardedHeaders(origin) } }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  try {
    await new Promise((done, fail) => {
      server.once('error', fail);
      server.listen(Number(url.port || 443), PROVIDER_FRONT_ADDRESS, done);
    });
  } catch (error) {
    tls.close();
    throw error;
  }
  return {
    close: async () => {
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
      tls.close();
    },
  };
}

/**
 * The variables a Windows session gives a user's programs, for `user` on the simulated machine
 * rooted at `machineRoot` (the folder that stands for the system drive).
 */
export function windowsProfileEnv(machineRoot, user) {
  const profile = join(machineRoot, 'Users', user);
  const windows = join(machineRoot, 'Windows');
  return {
    USERNAME: user,
    USERDOMAIN: 'CORVANE',
    COMPUTERNAME: 'CORVANE-SANDBOX',
    SystemDrive: machineRoot,
    SystemRoot: windows,
    windir: windows,
    HOMEDRIVE: machineRoot,
    HOMEPATH: `/Users/${user}`,
    USERPROFILE: profile,
    APPDATA: join(profile, 'AppData', 'Roaming'),
    LOCALAPPDATA: join(profile, 'AppData', 'Local'),
    TEMP: join(profile, 'AppData', 'Local', 'Temp'),
    TMP: join(profile, 'AppData', 'Local', 'Temp'),
    ProgramData: join(machineRoot, 'ProgramData'),
    ALLUSERSPROFILE: join(machineRoot, 'ProgramData'),
    PUBLIC: join(machineRoot, 'Users', 'Public'),
    ProgramFiles: join(machineRoot, 'Program Files'),
    ProgramW6432: join(machineRoot, 'Program Files'),
    'ProgramFiles(x86)': join(machineRoot, 'Program Files (x86)'),
    CommonProgramFiles: join(machineRoot, 'Program Files', 'Common Files'),
  };
}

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
 * read as half an address. `program`: the test kit's Windows browser program, which notes them
 * the same way for the Windows programs (browserVariables).
 */
export function recordingBrowser(folder, { program } = {}) {
  const file = join(folder, 'opened.txt');
  const script = join(folder, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> ${shellQuote(file)}\n`);
  chmodSync(script, 0o755);
  const opened = () => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').slice(0, -1).filter(Boolean) : []);
  return { script, opened, file, program };
}

/**
 * The variables that make `browser` (recordingBrowser's) the default browser of the build's
 * programs: the script itself, or under wine (`programPath` gives drive Z: paths) the test kit's
 * Windows browser program beside it (`browser.program`), which notes each address the same way.
 */
export function browserVariables(browser, programPath) {
  if (!browser.program) return { CORVANE_BROWSER: browser.script };
  return { CORVANE_BROWSER: programPath(browser.program), CORVANE_FAKE_BROWSER_MODE: 'ignore', CORVANE_FAKE_BROWSER_RECORD: programPath(browser.file) };
}

// What names wine's prefix and session (scripts/wine-run sets them).
const WINE_VARIABLES = ['WINEPREFIX', 'WINEDEBUG', 'WINEARCH', 'WINEDLLOVERRIDES', 'TMPDIR'];

export async function waitFor(check, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await new Promise((done) => setTimeout(done, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/**
 * An application's address in the managed domain as a browser outside the namespace reaches it:
 * inside, the tunnel's DNS answers for the host; outside, its port is carried to loopback.
 */
export function reachableFromHere(address, domain) {
  try {
    const url = new URL(address);
    if (!url.hostname.endsWith(`.${domain}`)) return address;
    url.hostname = 'localhost';
    return url.href;
  } catch {
    return address;
  }
}

// How often the launcher looks for addresses to print.
const OPENED_POLL_MS = 250;

/** The program that listens on `port` of this machine's loopback, when `ss` can tell (bounded). */
export function portHolder(port) {
  const listing = spawnSync('ss', ['-Hltnp', `sport = :${port}`], { encoding: 'utf8', timeout: 2_000 });
  const match = /users:\(\("([^"]+)",pid=(\d+)/.exec(listing.stdout ?? '');
  return match ? `${match[1]} (pid ${match[2]})` : null;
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

// How long the client may take to offer its interface, and how often a client that is not the
// sandbox's own child is looked at.
const CLIENT_START_MS = 30_000;
const CLIENT_POLL_MS = 200;

/**
 * The desktop client as the sandbox follows it: the process it started and, each time the running
 * one ends having started the client again (the restart after an update hands over to a new
 * process of the same program), that one in its place. `state()`: the process id, the number of
 * restarts and whether no client runs any more; `onChange(listener)` tells of each restart and of
 * the end; `stop()` ends the running one (bounded).
 */
function followClient(child, runsProgram) {
  let pid = child.pid;
  let restarts = 0;
  let ended = false;
  let poll = null;
  const listeners = [];
  const successor = () =>
    readdirSync('/proc')
      .filter((name) => /^\d+$/.test(name))
      .map(Number)
      .find((candidate) => candidate !== pid && runsProgram(candidate));
  const lost = () => {
    const next = successor();
    if (next) {
      pid = next;
      restarts += 1;
      // Not the sandbox's child: looked at until it ends.
      poll = setInterval(() => {
        if (runsProgram(pid)) return;
        clearInterval(poll);
        lost();
      }, CLIENT_POLL_MS);
    } else {
      ended = true;
    }
    for (const listener of listeners) listener({ restarted: !ended, ended });
  };
  child.once('exit', lost);
  return {
    state: () => ({ pid, restarts, ended }),
    onChange: (listener) => listeners.push(listener),
    stop: async () => {
      listeners.length = 0;
      clearInterval(poll);
      if (pid === child.pid) return stopChild(child);
      const signal = (name) => {
        try {
          if (runsProgram(pid)) process.kill(pid, name);
        } catch {
          // Ended meanwhile.
        }
      };
      signal('SIGTERM');
      const gone = await waitFor(() => !runsProgram(pid), 'the client to end', 10_000).catch(() => false);
      if (!gone) signal('SIGKILL');
    },
  };
}

/** Whether process `pid` runs the program file `program` (a Linux program). */
function runsLinuxProgram(pid, program) {
  try {
    return readlinkSync(`/proc/${pid}/exe`) === program;
  } catch {
    return false;
  }
}

/** A host path as a Windows program under wine sees it (drive Z: is the host's root). */
export function winePath(path) {
  return `Z:${path.replaceAll('/', '\\')}`;
}

/** A path a Windows program under wine gave ("Z:\\...", "\\\\?\\Z:\\..." or "/Z:/..."), as a host path. */
export function hostPath(path) {
  const match = /^(?:\/|\\\\\?\\)?[Zz]:(.*)$/.exec(path);
  return match ? match[1].replaceAll('\\', '/') : path;
}

/**
 * Whether process `pid` runs the Windows program `program` (a host path) under wine: wine shows
 * a Windows process's program as the first word of its command line.
 */
function runsWineProgram(pid, program) {
  try {
    const [first] = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
    return first.toLowerCase() === winePath(program).toLowerCase();
  } catch {
    return false;
  }
}

/** A resolver file naming only the DNS server of `address` ("host:53"), in `folder`. */
function writeResolverFile(folder, address) {
  const file = join(folder, 'resolv.conf');
  writeFileSync(file, `nameserver ${address.replace(/:53$/, '')}\noptions timeout:2 attempts:1\n`);
  return file;
}

// How long one step of wine's own (a registry entry, the end of its session, the machine's
// preparation) may take; wine starts a program in about a second.
const WINE_STEP_MS = 120_000;

/** Runs a wine command to its end (bounded by `ms`); fails unless it ends with 0. */
async function wineStep(argv, env, what, ms = WINE_STEP_MS) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const code = await new Promise((done) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      done('timeout');
    }, ms);
    child.on('exit', (exitCode) => {
      clearTimeout(timer);
      done(exitCode);
    });
  });
  if (code !== 0) throw new Error(`${what} failed (${code === 'timeout' ? `not ended within ${ms} ms` : `exit code ${code}`}): ${output.slice(-2000)}`);
  return output;
}

// How long the wine session may take to end by itself after the sandbox's own programs: its system
// programs and the helper's service end about a second after the last other program of the session.
const WINE_SESSION_END_MS = 15_000;

/** The Windows programs running in wine prefix `prefix` (wine shows each as its Windows path). */
export function winePrefixPrograms(prefix) {
  const programs = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(`WINEPREFIX=${prefix}`)) continue;
      const [first] = readFileSync(`/proc/${name}/cmdline`, 'latin1').split('\0');
      if (/^[A-Za-z]:\\/.test(first)) programs.push(first);
    } catch {
      // Ended meanwhile, or not this user's.
    }
  }
  return programs;
}

// The helper's service as the client's bootstrap installs it in wine's service manager, and how
// long the service manager's stop of it may take to be sent.
const HELPER_SERVICE = 'CorvaneVPNHelper';
const SERVICE_STOP_MS = 5_000;

/**
 * Ends the wine session of the sandbox's prefix: first the `services` of wine's service manager
 * are stopped through it, as Windows stops its services when it shuts down (the helper's service
 * ends the tunnel it keeps up, which otherwise outlives the client and holds the session open);
 * a service that is not installed or not running is passed over. The session then ends by itself
 * once nothing but wine's own programs runs, else by force. Every process of the session keeps the
 * standard error of the program that began it (usually the client, whose standard error this
 * process reads), so a program left running (a tunnel, say) would keep this process from ever
 * ending. Bounded; names what still ran when it had to end the session by force.
 */
export async function endWineSession(wine, env, { services = [] } = {}) {
  const wineserver = join(dirname(wine), 'wineserver');
  for (const service of services) {
    // sc answers at once, the service still stopping; the wait below covers the rest.
    await wineStep([wine, 'sc', 'stop', service], env, `stopping the service ${service}`, SERVICE_STOP_MS).catch(() => {});
  }
  try {
    await wineStep([wineserver, '-w'], env, 'the end of the wine session', WINE_SESSION_END_MS);
    return;
  } catch {
    // Still running: ended below.
  }
  const left = env.WINEPREFIX ? winePrefixPrograms(env.WINEPREFIX) : [];
  process.stderr.write(`the wine session did not end within ${WINE_SESSION_END_MS} ms of the sandbox's stop; ending it (still running: ${left.join(', ') || 'unknown'})\n`);
  await wineStep([wineserver, '-k'], env, 'ending the wine session');
}

/**
 * Makes wine's prefix (WINEPREFIX) the sandbox's machine: its services get CORVANE_MACHINE_ROOT
 * from the system environment (wine's service manager reads it once per session, so the session
 * ends after the entry is written), and wine gives its programs the profile folders of its shell
 * folders and its profile list in place of the environment's (each session's volatile environment
 * is made from them).
 */
async function prepareWinePrefix(wine, env) {
  const shellFolders = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders';
  const entries = [
    ['HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment', 'CORVANE_MACHINE_ROOT', env.CORVANE_MACHINE_ROOT],
    [shellFolders, 'AppData', env.APPDATA],
    [shellFolders, 'Local AppData', env.LOCALAPPDATA],
    ['HKCU\\Environment', 'TEMP', env.TEMP],
    ['HKCU\\Environment', 'TMP', env.TMP],
    // USERPROFILE: wine's user's folder below this one.
    ['HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList', 'ProfilesDirectory', env.USERPROFILE.replace(/\\[^\\]*$/, '')],
  ];
  for (const [key, name, value] of entries) {
    await wineStep([wine, 'reg', 'add', key, '/v', name, '/d', value, '/f'], env, `reg add ${name}`);
  }
  await wineStep([join(dirname(wine), 'wineserver'), '-w'], env, 'the end of the wine session');
}

/**
 * Starts the sandbox in `dir` (its machine root, the client's program folder and its logs live
 * there): the identity provider, the outside services and the machine (corvane_sandbox_services),
 * and the desktop client. `bin`: the build's program folder. `issuerOrigin`: the identity
 * provider's origin as the client's interface was built with it; `idpPort`: its port (0: any);
 * `proxied`: the provider is reached through forwarding headers. `shell`: "headless" or
 * "window"; `interfacePort`: the headless shell's port (0: any), kept when the client starts
 * again. `browser`: the client's default browser program (CORVANE_BROWSER), else the system's.
 * `updateKey`: the folder of the minisign key the update service signs its release with (inside
 * a namespace only; update_service.mjs); with `stampUpdateKey` the client placed on the machine is
 * the build's with that key in place of its own. `wine`: the build's programs are Windows programs,
 * each started by this wine loader in the prefix of WINEPREFIX, which is the machine (its
 * registry, its service manager); `hostBin` then holds the host's corvane_sandbox_services.
 */
export async function startSandbox({
  dir,
  bin,
  issuerOrigin,
  idpPort = 0,
  proxied = false,
  shell = 'headless',
  interfacePort = 0,
  browser,
  pipeNamespace,
  settings = sandboxSettings(),
  tunnelDns = TUNNEL_DNS,
  updateKey,
  stampUpdateKey: stamp = false,
  wine,
  hostBin = bin,
}) {
  const machineRoot = join(dir, 'machine');
  const appDir = join(machineRoot, 'Program Files', 'Corvane Zuro');
  const logDir = join(dir, 'logs');
  // The Windows folder first: under wine the programs find C:\windows there by its name in any case.
  for (const folder of [join(machineRoot, 'Windows', 'System32'), appDir, logDir]) mkdirSync(folder, { recursive: true });
  // The build's programs and their names on the machine (Windows names under wine).
  const exe = wine ? '.exe' : '';
  const clientProgram = join(appDir, `corvane_vpn_client${exe}`);
  if (stamp) stampUpdateKey(join(bin, `corvane_vpn_client${exe}`), clientProgram, updateKey);
  else placeProgram(join(bin, `corvane_vpn_client${exe}`), clientProgram);
  placeProgram(join(bin, `corvane_vpn_helper${exe}`), join(appDir, 'corvane-vpn-helper.exe'));
  placeProgram(join(bin, `cvcli${exe}`), join(appDir, `cvcli${exe}`));
  placeProgram(join(bin, `corvane_link_mcp${exe}`), join(appDir, `corvane-link-mcp${exe}`));
  writeFileSync(join(appDir, 'wintun.dll'), 'wintun');
  // How a program of the build is started, and the paths it is given.
  const programPath = wine ? winePath : (path) => path;
  const launch = (program, args) => (wine ? [wine, [programPath(program), ...args]] : [program, args]);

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
  delete machineEnv.CORVANE_SHELL;
  Object.assign(machineEnv, windowsProfileEnv(machineRoot, user));
  for (const folder of [machineEnv.APPDATA, machineEnv.LOCALAPPDATA, machineEnv.TEMP, machineEnv.PUBLIC]) {
    mkdirSync(folder, { recursive: true });
  }
  // The same machine as the build's programs see it: under wine every path on drive Z:, and the
  // pipe namespace the default one, which the helper as a service of wine's manager gets too (the
  // prefix, with its own wineserver, is the sandbox's alone).
  const programEnv = { ...machineEnv };
  if (wine) {
    for (const [name, value] of Object.entries(windowsProfileEnv(machineRoot, user))) {
      if (value.startsWith('/') && name !== 'HOMEPATH') programEnv[name] = winePath(value);
    }
    programEnv.HOMEPATH = `\\Users\\${user}`;
    programEnv.CORVANE_MACHINE_ROOT = winePath(machineRoot);
    // The system's own folders stay wine's: system components expand SystemRoot (Winsock finds
    // its providers through it), and the programs map C:\Windows into the machine root.
    for (const name of ['SystemDrive', 'SystemRoot', 'windir']) delete programEnv[name];
    delete programEnv.CORVANE_PIPE_NAMESPACE;
  }

  const stoppers = [];
  const stop = async () => {
    for (const step of stoppers.reverse()) await step().catch(() => {});
    stoppers.length = 0;
  };
  try {
    const idp = await startIdentityProvider({ issuerOrigin, port: idpPort, proxied, settings, logFile: join(logDir, 'identity-provider.log') });
    stoppers.push(() => idp.close());
    // A provider at an https origin that a test routes to it: the programs that speak to it
    // themselves (cvcli's own sign-in) reach it there too, inside a namespace only.
    if (proxied && tunnelDns && new URL(issuerOrigin).protocol === 'https:') {
      const front = await startProviderFront({ folder: join(dir, 'provider-front'), origin: issuerOrigin, local: idp.local });
      stoppers.push(() => front.close());
    }
    // The applications' pages, where the tunnel's DNS sends their hosts (inside a namespace only).
    const appPages = tunnelDns ? await startAppPages(settings.managed_domain) : { ports: [], close: async () => {} };
    stoppers.push(() => appPages.close());
    // The desktop update: the build's update host with the release signed by the sandbox's key.
    let update = null;
    if (tunnelDns && updateKey) {
      update = await startUpdateService({
        folder: join(dir, 'update-service'),
        keyFolder: updateKey,
        host: settings.update_host,
        manifest: contract('update_manifest.json'),
        installer: wine ? join(bin, 'corvane_sandbox_installer.exe') : undefined,
      });
      stoppers.push(() => update.close());
    }
    const keyFile = join(dir, 'provider-public-key.pem');
    writeFileSync(keyFile, idp.publicKeyPem);

    // The machine: the services prepare it, or under wine a Windows program of the test kit does,
    // in the prefix (its registry, System32's tools, the tunnel program).
    const machineArgs = ['--app-dir', programPath(appDir), '--managed-domain', settings.managed_domain];
    if (tunnelDns) machineArgs.push('--tunnel-dns', tunnelDns);
    if (existsSync(join(bin, `fake_va_vozez${exe}`))) machineArgs.push('--va-vozez', programPath(join(bin, `fake_va_vozez${exe}`)));
    // The provisioning API at its own port: the sandbox's builds hold its address as their built-in one.
    const servicesArgs = ['--issuer', idp.issuer, '--public-key', keyFile, '--managed-domain', settings.managed_domain, '--provisioning-port', String(settings.provisioning_port)];
    if (wine) {
      // Last of all, the helper's service stops and the prefix's session ends (after the client,
      // whose standard error its processes share).
      stoppers.push(() => endWineSession(wine, programEnv, { services: [HELPER_SERVICE] }));
      // wine's resolver is the host's, which knows no name resolution policy: inside the
      // namespace the system's resolver asks the tunnel's DNS server, where the helper's rule
      // sends the managed domain (names of the hosts file are answered first).
      if (tunnelDns) stoppers.push(mountOver(writeResolverFile(dir, tunnelDns), '/etc/resolv.conf'));
      await prepareWinePrefix(wine, programEnv);
      await wineStep([wine, winePath(join(bin, 'corvane_sandbox_machine.exe')), ...machineArgs], programEnv, 'the machine\'s preparation');
    } else {
      servicesArgs.push(...machineArgs);
    }
    const services = spawn(join(hostBin, 'corvane_sandbox_services'), servicesArgs, {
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
      ...programEnv,
      CORVANE_SHELL: shell,
      CORVANE_HEADLESS_PORT: String(interfacePort),
      CORVANE_HEADLESS_ENDPOINT_FILE: programPath(endpointFile),
      VITE_PROVISION_API: addresses.provisioning.replace(/\/+$/, ''),
      VITE_LLM_GATEWAY_URL: addresses.model_gateway.replace(/\/+$/, ''),
      VITE_MANAGED_DOMAIN: settings.managed_domain,
    };
    const browserEnv = browser ? browserVariables(browser, programPath) : {};
    Object.assign(clientEnv, browserEnv);
    const client = spawn(...launch(clientProgram, []), { env: clientEnv, cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
    const clientLog = [];
    // A client started again (after an update) writes to the same standard error.
    client.stderr.on('data', (chunk) => {
      clientLog.push(chunk);
      if (clientLog.length > 2000) clientLog.shift();
    });
    const followed = followClient(client, (pid) => (wine ? runsWineProgram(pid, clientProgram) : runsLinuxProgram(pid, clientProgram)));
    stoppers.push(() => followed.stop());
    // The headless shell's address, once it differs from `previous` (a client started again
    // writes its own).
    const waitForEndpoint = (previous) =>
      waitFor(
        () => {
          if (followed.state().ended) throw new Error(`the client ended: ${Buffer.concat(clientLog).toString().slice(-2000)}`);
          const written = existsSync(endpointFile) && JSON.parse(readFileSync(endpointFile, 'utf8'));
          return written && written.url !== previous?.url && written;
        },
        'the client',
        CLIENT_START_MS,
      );
    let endpoint = null;
    if (shell === 'headless') endpoint = await waitForEndpoint(null);

    // cvcli in link mode: the client's broker descriptor, the simulated machine and the sandbox's
    // gateways; the uploads go to the sandbox's object store.
    const descriptor = await waitFor(() => findFile(machineEnv.APPDATA, 'cvcli_broker.json'), 'the broker descriptor', 30_000);
    // The profile's variables as the programs get them (under wine, the system's own folders are
    // left to wine).
    const profileNames = Object.keys(windowsProfileEnv(machineRoot, user)).filter((name) => programEnv[name] !== undefined);
    const cvcliEnv = {
      CORVANE_MACHINE_ROOT: programEnv.CORVANE_MACHINE_ROOT,
      ...Object.fromEntries(profileNames.map((name) => [name, programEnv[name]])),
      CVCLI_OCR_BASE_URL: addresses.ocr_gateway.replace(/\/+$/, ''),
      CVCLI_ASR_BASE_URL: addresses.asr_gateway.replace(/\/+$/, ''),
      CORVANE_TEST_COS_ENDPOINT: addresses.cos_endpoint,
      ...browserEnv,
    };
    if (!wine) cvcliEnv.CORVANE_PIPE_NAMESPACE = pipeNamespace;
    // Under wine the prefix too: a person's shell outside joins the sandbox's wineserver.
    if (wine) for (const name of WINE_VARIABLES) if (process.env[name] !== undefined) cvcliEnv[name] = process.env[name];
    // wine reads the arguments, the current folder and every file name in the character set of
    // the caller's locale: in one that is not UTF-8 (C, POSIX) a name outside ASCII would reach
    // cvcli changed or not at all, so the scripts run wine in UTF-8 whatever the shell's locale.
    if (wine) cvcliEnv.LC_ALL = 'C.UTF-8';
    const [linkProgram, linkArgs] = launch(join(bin, `corvane_sandbox_link_session${exe}`), [programPath(descriptor), programPath(join(appDir, `cvcli${exe}`))]);
    const wrapper = join(dir, 'cvcli');
    writeProgramScript(wrapper, 'cvcli in link mode against this sandbox (docs/sandbox.md).', cvcliEnv, [linkProgram, ...linkArgs]);
    // cvcli with its own browser sign-in at the sandbox's provider (`auth login` first).
    const standalone = join(dir, 'cvcli-standalone');
    const standaloneEnv = { ...cvcliEnv, CVCLI_AUTH_PROVIDER: 'standalone', CVCLI_AUTH_ISSUER: idp.issuer, CVCLI_AUTH_CLIENT_ID: settings.cvcli_client_id };
    writeProgramScript(standalone, "cvcli with its own sign-in at this sandbox's provider (docs/sandbox.md).", standaloneEnv, launch(join(appDir, `cvcli${exe}`), []).flat());
    return {
      dir,
      machineRoot,
      appDir,
      pipeNamespace,
      appPagePorts: appPages.ports,
      // Under wine cvcli's sockets are the wineserver's, which runs in this namespace: the
      // callback of `cvcli-standalone auth login` listens here even when a person's shell runs it,
      // so its first callback port is carried out (only the first: a cvcli of this machine's own
      // then takes the next one, as it does whenever a port is taken).
      cvcliCallbackPort: wine ? settings.cvcli_callback_ports[0] : null,
      idp,
      addresses,
      client: followed,
      clientLog: () => Buffer.concat(clientLog).toString(),
      endpoint,
      waitForEndpoint,
      update,
      installerDir: join(machineEnv.SystemRoot, 'Installer'),
      machineEnv,
      programEnv,
      programPath,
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
    else if (argv[i] === '--windows') args.windows = true;
    else if (argv[i] === '--host-build') args.hostBuild = argv[++i];
    else if (argv[i] === '--inside') args.inside = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!args.build || (args.windows && !args.hostBuild)) {
    throw new Error('usage: sandbox.mjs --build <build dir> [--dir <sandbox dir>] [--headless] [--windows --host-build <build dir>]');
  }
  args.build = resolve(args.build);
  if (args.hostBuild) args.hostBuild = resolve(args.hostBuild);
  // The Windows programs have only the headless shell under wine (no WebView2 runtime there).
  if (args.windows) args.headless = true;
  args.dir = resolve(args.dir ?? join(args.build, 'sandbox'));
  return args;
}

// Inside the namespace: everything runs here; the ports a person needs are offered as Unix
// sockets in <dir>/portal for the outside half to carry.
// The model proxy's fixed port (the client's kLlmProxyPort).
export const MODEL_PROXY_PORT = 17631;

// How long the sandbox may take to stop once asked (the client, the services, under wine the
// prefix's session) before the namespace's first process ends anyway, taking every process of the
// sandbox with it; and how long the launcher outside waits for that before it ends the namespace
// by force. Below scripts/wine-run's own limit for its driver (30 s).
const INSIDE_STOP_MS = 20_000;
export const LAUNCHER_STOP_MS = 25_000;
// How long the sandbox may take to start (the launcher's wait for ready.json).
const SANDBOX_START_MS = 90_000;

/** The ports of the sandbox that the launcher carries out to this machine's loopback. */
export function carriedPorts(settings, sandbox) {
  const ports = [settings.identity_provider_port, ...settings.callback_ports, ...sandbox.addresses.ports, MODEL_PROXY_PORT, ...sandbox.appPagePorts];
  if (sandbox.endpoint) ports.push(sandbox.endpoint.port);
  if (sandbox.cvcliCallbackPort) ports.push(sandbox.cvcliCallbackPort);
  return ports;
}

/** What the sandbox tells the launcher outside (ready.json), from which it prints runningText. */
export function readyRecord(sandbox, settings, { opened, notes = [] }) {
  return {
    ports: carriedPorts(settings, sandbox),
    endpoint: sandbox.endpoint,
    addresses: sandbox.addresses,
    cvcli: sandbox.cvcliWrapper,
    cvcliStandalone: sandbox.cvcliStandalone,
    cvcliCallbackPort: sandbox.cvcliCallbackPort,
    opened,
    update: sandbox.update && { version: sandbox.update.manifest.version, host: settings.update_host, installs: join(sandbox.installerDir, 'installs.log') },
    notes,
    modelProxy: {
      baseUrl: `http://127.0.0.1:${MODEL_PROXY_PORT}/v1`,
      keyFile: join(sandbox.machineEnv.APPDATA, 'ai.corvane.vpn', 'llm_local_capability'),
    },
  };
}

/**
 * What the launcher prints once the sandbox runs, from its ready record: the addresses, the
 * account and the command lines a person pastes into a shell. `busy`: the ports it could not
 * carry out.
 */
export function runningText(ready, settings, { dir, busy = [] }) {
  const lines = [
    '',
    'Corvane Zuro sandbox is running (Ctrl+C stops it and removes what it started).',
    '',
    ready.endpoint
      ? `  Interface (open in a browser on this machine):\n    ${ready.endpoint.url}`
      : '  Interface: the desktop client window',
    `  Sign-in account: ${settings.account}    password: ${settings.password}`,
    `    (identity provider http://localhost:${settings.identity_provider_port}/oidc)`,
    `  VPN service address (连接设置, in force): ${ready.addresses.provisioning.replace(/\/+$/, '')}`,
    '  cvcli in link mode against the sandbox gateways (after signing in and connecting):',
    `    ${shellQuote(ready.cvcli)} ocr run <file>`,
    '  cvcli with its own sign-in at the sandbox provider (same account):',
    `    ${shellQuote(ready.cvcliStandalone)} auth login`,
    ...(ready.cvcliCallbackPort && busy.some((entry) => entry.split(' ')[0] === String(ready.cvcliCallbackPort))
      ? [`    (its sign-in cannot complete: its callback port ${ready.cvcliCallbackPort} is taken on this machine)`]
      : []),
    '  Model proxy for AI tools on this machine (after signing in):',
    `    base URL ${ready.modelProxy.baseUrl}`,
    `    key file ${ready.modelProxy.keyFile}`,
    '  Addresses the sandbox asks a browser to open (sign-in, applications) are printed here and noted in:',
    `    ${ready.opened}`,
  ];
  if (ready.update) {
    lines.push(
      `  Desktop update ${ready.update.version} (signed with the build's own key, from ${ready.update.host} inside the sandbox):`,
      '    "下载" on the release banner takes it; the installer stand-in notes it in',
      `    ${ready.update.installs}`,
      '    and the client starts again (its new interface address is printed here).',
    );
  }
  lines.push(...ready.notes, `  Sandbox folder: ${dir}`);
  if (busy.length) lines.push(`  Not reachable from this machine (port taken here): ${busy.join(', ')}`);
  return `${lines.join('\n')}\n\n`;
}

async function inside(args) {
  // Asked to stop (the launcher's signal, or the end of its standard input) while the sandbox
  // starts: this process is the namespace's first, so its end ends every process of the sandbox
  // at once. Once the sandbox runs, `finish` stops it in order.
  let finish = null;
  const stopAsked = () => (finish ? finish() : process.exit(0));
  process.on('SIGTERM', stopAsked);
  process.on('SIGINT', stopAsked);
  process.stdin.on('end', stopAsked);
  process.stdin.resume();
  const settings = sandboxSettings();
  const shell = args.headless ? 'headless' : 'window';
  // Every address the client or cvcli asks the system browser to open is noted in a file and
  // printed on the console, so that a person can open it in a browser on this machine.
  const bin = join(args.build, 'bin');
  const exe = args.windows ? '.exe' : '';
  const browser = recordingBrowser(args.dir, { program: args.windows ? join(bin, 'corvane_fake_browser.exe') : undefined });
  // The build's own update key (scripts/run makes it and builds the client with its public key).
  const updateKey = join(args.build, UPDATE_KEY_FOLDER);
  const keyNotes = [];
  if (!existsSync(join(updateKey, 'minisign.key'))) {
    keyNotes.push(`  No update signing key in ${updateKey} (scripts/run makes it): no update package is offered.`);
  } else if (!builtUpdateKeys(join(bin, `corvane_vpn_client${exe}`)).includes(updateKeySetting(updateKey))) {
    keyNotes.push(`  The client was not built with the key in ${updateKey} (scripts/run builds it so): it will refuse the update package.`);
  }
  const sandbox = await startSandbox({
    dir: args.dir,
    bin,
    issuerOrigin: `http://localhost:${settings.identity_provider_port}`,
    idpPort: settings.identity_provider_port,
    shell,
    interfacePort: settings.interface_port,
    pipeNamespace: process.env.CORVANE_SANDBOX_PIPE_NAMESPACE,
    settings,
    browser,
    updateKey: existsSync(join(updateKey, 'minisign.key')) ? updateKey : undefined,
    wine: args.windows ? process.env.CORVANE_WINE : undefined,
    hostBin: args.windows ? join(args.hostBuild, 'bin') : bin,
  });
  const ready = readyRecord(sandbox, settings, { opened: browser.file, notes: keyNotes });
  const portal = join(args.dir, 'portal');
  mkdirSync(portal, { recursive: true });
  const servers = [];
  for (const port of ready.ports) servers.push(await bridgeSocketToTcp(join(portal, `${port}.sock`), port));
  // Written whole, then renamed into place: the outside half never reads half a file.
  const readyFile = join(args.dir, 'ready.json');
  writeFileSync(`${readyFile}.tmp`, JSON.stringify(ready));
  renameSync(`${readyFile}.tmp`, readyFile);
  let printed = 0;
  let installed = 0;
  const installs = join(sandbox.installerDir, 'installs.log');
  const printOpened = setInterval(() => {
    const addresses = browser.opened();
    for (; printed < addresses.length; printed++) {
      const address = addresses[printed];
      const here = reachableFromHere(address, settings.managed_domain);
      const line = here === address ? address : `${address}\n    (from this machine: ${here})`;
      process.stdout.write(`\n  Open in a browser on this machine (asked by the sandbox):\n    ${line}\n\n`);
    }
    const records = existsSync(installs) ? readFileSync(installs, 'utf8').split('\n').slice(0, -1) : [];
    for (; installed < records.length; installed++) {
      process.stdout.write(`\n  A verified update was handed to the installer: ${records[installed]}\n    (noted in ${installs})\n\n`);
    }
  }, OPENED_POLL_MS);
  let stopping = false;
  finish = async () => {
    if (stopping) return;
    stopping = true;
    clearInterval(printOpened);
    for (const server of servers) server.close();
    // Bounded: what has not stopped by then ends with this process.
    setTimeout(() => {
      process.stderr.write(`the sandbox did not stop within ${INSIDE_STOP_MS} ms; ending it\n`);
      process.exit(0);
    }, INSIDE_STOP_MS).unref();
    await sandbox.stop();
    process.exit(0);
  };
  let endpoint = sandbox.endpoint;
  sandbox.client.onChange(async ({ ended }) => {
    if (stopping) return;
    if (ended) {
      process.stderr.write(`the desktop client ended; stopping the sandbox\n${sandbox.clientLog().slice(-4000)}\n`);
      finish();
      return;
    }
    // The restart after an update: the new client's interface (the same port, a new token).
    if (!endpoint) {
      process.stdout.write('\n  The desktop client started again (after the update): its window opens anew.\n\n');
      return;
    }
    try {
      endpoint = await sandbox.waitForEndpoint(endpoint);
      process.stdout.write(
        `\n  The desktop client started again (after the update). Its interface (open it in a new tab; the old tab's client has ended):\n    ${endpoint.url}\n\n`,
      );
    } catch (error) {
      process.stderr.write(`the desktop client did not start again: ${error.message}\n`);
    }
  });
}

/** The process that unshare `pid` started (the first of its namespace), if it runs. */
function namespaceFirstProcess(pid) {
  try {
    const [first] = readFileSync(`/proc/${pid}/task/${pid}/children`, 'latin1').trim().split(/\s+/).filter(Boolean);
    return first ? Number(first) : null;
  } catch {
    return null;
  }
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

// The file that marks a folder as a sandbox's: written first into a new sandbox folder and removed
// last from an old one, so that a start or a removal cut short still leaves a folder that the
// next start knows for the sandbox's own.
export const SANDBOX_FOLDER_MARK = '.corvane-sandbox';
// What the sandbox itself writes into its folder; a folder made before the mark holds only these,
// with the machine or the update service's folder among them.
const SANDBOX_FOLDER_ENTRIES = new Set([
  'machine',
  'update-service',
  'logs',
  'portal',
  'provider-public-key.pem',
  'interface.json',
  'ready.json',
  'ready.json.tmp',
  'cvcli',
  'cvcli-standalone',
  'browser.sh',
  'opened.txt',
  'resolv.conf',
]);

/**
 * Whether the launcher may begin `dir` afresh: "absent", "empty", "sandbox" (a sandbox's folder,
 * whole or left half-made or half-removed) or "foreign" (anything else, which it never removes).
 */
export function sandboxFolderState(dir) {
  let entries;
  try {
    entries = readdirSync(dir);
  } catch (error) {
    return error.code === 'ENOENT' ? 'absent' : 'foreign';
  }
  if (!entries.length) return 'empty';
  if (entries.includes(SANDBOX_FOLDER_MARK)) return 'sandbox';
  const earlier = entries.every((name) => SANDBOX_FOLDER_ENTRIES.has(name)) && (entries.includes('machine') || entries.includes('update-service'));
  return earlier ? 'sandbox' : 'foreign';
}

/** Makes `dir` (absent, empty or a sandbox's) a new sandbox folder: its mark first. */
export function beginSandboxFolder(dir) {
  for (const name of existsSync(dir) ? readdirSync(dir) : []) {
    if (name !== SANDBOX_FOLDER_MARK) rmSync(join(dir, name), { recursive: true, force: true });
  }
  rmSync(join(dir, SANDBOX_FOLDER_MARK), { force: true });
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, SANDBOX_FOLDER_MARK), 'A Corvane Zuro sandbox folder (testkit/sandbox/sandbox.mjs); each start makes it afresh.\n');
}

async function outside(args) {
  // Ctrl+C, SIGTERM or the terminal's end at any moment ends the start. Until the namespace runs
  // there is nothing to stop; then `stopSandbox` ends it (a second Ctrl+C at once, by force).
  let stopSandbox = null;
  const stopAsked = () => (stopSandbox ? stopSandbox() : process.exit(0));
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, stopAsked);
  if (args.windows && !process.env.CORVANE_WINE) {
    process.stderr.write('the sandbox on the Windows programs runs under scripts/wine-run --driver (scripts/run --windows)\n');
    process.exit(2);
  }
  const probe = probeNamespaces();
  // The probe shares this process's group: Ctrl+C ended it and is this process's to handle.
  if (probe.signal) return;
  if (!probe.available) {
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
  // empty or a sandbox's is removed.
  if (sandboxFolderState(args.dir) === 'foreign') {
    process.stderr.write(`${args.dir} is not a sandbox folder; choose another --dir\n`);
    process.exit(2);
  }
  beginSandboxFolder(args.dir);
  rmSync(objectNamespaceDir(pipeNamespace), { recursive: true, force: true });

  const forwardArgs = [process.execPath, fileURLToPath(import.meta.url), '--inside', '--build', args.build, '--dir', args.dir];
  if (args.headless) forwardArgs.push('--headless');
  if (args.windows) forwardArgs.push('--windows', '--host-build', args.hostBuild);
  const child = runInNamespace(forwardArgs, {
    env: { ...process.env, CORVANE_SANDBOX_PIPE_NAMESPACE: pipeNamespace, CORVANE_SANDBOX_USER: userInfo().username },
    // The sandbox stops when its standard input ends: when this launcher asks it to, or ends in
    // any other way. An end of input is never lost, unlike a signal that reaches the namespace's
    // first process before it has a handler (the kernel drops it).
    stdio: ['pipe', 'inherit', 'inherit'],
    detached: true,
  });
  // unshare's own end of the pipe is of no use to it: the write side closing is all it carries.
  child.stdin.on('error', () => {});
  const bridges = [];
  let stopping = false;
  let forced = false;
  const childEnded = new Promise((done) => child.once('exit', done));
  const finished = (async () => {
    await childEnded;
    for (const bridge of bridges) bridge.server?.close();
    rmSync(objectNamespaceDir(pipeNamespace), { recursive: true, force: true });
    rmSync(join(args.dir, 'portal'), { recursive: true, force: true });
  })();
  const force = () => {
    if (forced) return;
    forced = true;
    // The namespace's first process, from here by force: its end ends every process of the
    // namespace before unshare sees it and ends too. Before unshare has made it, unshare itself.
    const first = namespaceFirstProcess(child.pid);
    try {
      process.kill(first ?? child.pid, 'SIGKILL');
    } catch {
      // Ended meanwhile.
    }
  };
  stopSandbox = () => {
    if (stopping) {
      force();
      return finished;
    }
    stopping = true;
    child.stdin.end();
    const timer = setTimeout(() => {
      process.stderr.write(`the sandbox did not stop within ${LAUNCHER_STOP_MS} ms; ending its namespace\n`);
      force();
    }, LAUNCHER_STOP_MS);
    return finished.then(() => {
      clearTimeout(timer);
      process.exit(0);
    });
  };
  child.once('exit', (code, signal) => {
    if (stopping) return;
    process.stderr.write(`the sandbox ended (${code ?? signal})\n`);
    finished.then(() => process.exit(code ?? 1));
  });

  try {
    const readyFile = join(args.dir, 'ready.json');
    const ready = await waitFor(
      () => {
        if (stopping || child.exitCode !== null || child.signalCode !== null) throw new Error('stopped');
        return existsSync(readyFile) && JSON.parse(readFileSync(readyFile, 'utf8'));
      },
      'the sandbox',
      SANDBOX_START_MS,
    );
    for (const port of ready.ports) {
      bridges.push(await bridgeTcpToSocket(port, join(args.dir, 'portal', `${port}.sock`)));
      if (stopping) return;
    }
    const busy = bridges
      .filter((bridge) => bridge.error)
      .map((bridge) => {
        const holder = bridge.error.code === 'EADDRINUSE' ? portHolder(bridge.port) : null;
        return holder ? `${bridge.port} (held by ${holder})` : `${bridge.port}`;
      });
    if (!stopping) process.stdout.write(runningText(ready, settings, { dir: args.dir, busy }));
  } catch (error) {
    // Stopping or ended: that path ends this process.
    if (stopping || child.exitCode !== null || child.signalCode !== null) return;
    process.stderr.write(`sandbox: ${error.message}\n`);
    stopping = true;
    child.stdin.end();
    setTimeout(force, LAUNCHER_STOP_MS).unref();
    await finished;
    process.exit(1);
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = parseArgs(process.argv.slice(2));
  (args.inside ? inside(args) : outside(args)).catch((error) => {
    process.stderr.write(`sandbox: ${error.stack ?? error}\n`);
    process.exit(1);
  });
}
