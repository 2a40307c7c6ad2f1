// The sandbox's desktop update service (docs/sandbox.md): the update host of the client's build,
// answered over HTTPS inside the sandbox's namespace, with a release signed by the sandbox's own
// minisign key.
//
// The client asks https://<update host>/app-store/updates/corvane-link/<target>/<arch>/<version>,
// downloads the package the answer names from https only, trusts the system's roots for TLS and
// nothing but its built-in minisign key for the package. So inside the namespace (which has a
// mount namespace of its own) the sandbox
// - makes a root CA of its own and a certificate for the update host with it, and adds the CA to
//   the system's trusted roots: a copy of the system's bundle with the CA appended, bind-mounted
//   over the bundle (the CA's private key is deleted once the certificate is made);
// - names the update host in the hosts file (bind-mounted the same way): 127.0.0.1;
// - answers there with the manifest of testkit/contracts/update_manifest.json and its package,
//   signed with `minisign -t "corvane-link <version>"` by the key of the sandbox's build;
// - accepts TCP connections on the overlay controller's port 1280 of the same host, which the
//   build's update host is too (the public link service host): the client's diagnosis connects
//   there and calls the port blocked when nothing answers.
// None of it is seen outside the namespace. The client itself is unchanged: it trusts the package
// only when its build setting CORVANE_UPDATE_PUBLIC_KEY is the sandbox key's (scripts/run builds
// it so), or in a copy whose built-in key text is the sandbox key's (`stampUpdateKey`, for tests
// of a build with the product's key).
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { createServer as createTcpServer } from 'node:net';
import { join } from 'node:path';

const SYSTEM_ROOTS = '/etc/ssl/certs/ca-certificates.crt';
const HOSTS_FILE = '/etc/hosts';
const UPDATE_PORT = 443;
// The overlay controller's port of the link service host.
const CONTROLLER_PORT = 1280;
const UPDATE_PATH = /^\/app-store\/updates\/corvane-link\/([^/]+)\/([^/]+)\/([^/]+)$/;
// What the package is offered for: the client reports its platform as "windows".
const PACKAGE_TARGET = { target: 'windows', arch: 'x86_64' };
// Big enough for several progress steps of the client's download (one per 256 KiB).
const PACKAGE_BYTES = 5 * 256 * 1024;
const TOOL_LIMIT_MS = 20_000;
// The base64 of "untrusted comment: minisign public key " (39 bytes: no padding): how every key
// setting the build can hold begins.
const KEY_SETTING_PREFIX = Buffer.from('untrusted comment: minisign public key ').toString('base64');

function tool(program, args, what) {
  const done = spawnSync(program, args, { encoding: 'utf8', timeout: TOOL_LIMIT_MS, stdio: ['ignore', 'pipe', 'pipe'] });
  if (done.status !== 0) throw new Error(`${what}: ${program} ${args[0]} failed: ${(done.stderr || String(done.error ?? done.status)).trim()}`);
  return done.stdout;
}

/**
 * A minisign key pair without a password in `folder` (0700): `minisign.key` (private) and
 * `minisign.pub`. An existing pair is kept. Answers the folder.
 */
export function makeUpdateKey(folder) {
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  chmodSync(folder, 0o700);
  const pub = join(folder, 'minisign.pub');
  const key = join(folder, 'minisign.key');
  if (!existsSync(pub) || !existsSync(key)) tool('minisign', ['-G', '-W', '-f', '-p', pub, '-s', key], 'the update signing key');
  return folder;
}

/** The key's build setting: the base64 of its public key file (CORVANE_UPDATE_PUBLIC_KEY). */
export function updateKeySetting(folder) {
  return readFileSync(join(folder, 'minisign.pub')).toString('base64');
}

// The update key settings in a program's bytes, each with its place: the base64 texts of minisign
// public key files.
function keySettingsIn(bytes) {
  const found = [];
  for (let at = bytes.indexOf(KEY_SETTING_PREFIX); at >= 0; at = bytes.indexOf(KEY_SETTING_PREFIX, at + 1)) {
    let end = at;
    while (end < bytes.length && /[A-Za-z0-9+/=]/.test(String.fromCharCode(bytes[end]))) end++;
    found.push({ at, text: bytes.subarray(at, end).toString('latin1') });
  }
  return found;
}

/** The update key settings the program `program` holds. */
export function builtUpdateKeys(program) {
  return keySettingsIn(readFileSync(program)).map(({ text }) => text);
}

/**
 * Copies the client `from` to `to` with the key of `keyFolder` in place of its built-in update
 * key: the copy is the client as a build with the sandbox key's setting would be. The client holds
 * its key setting once, as it is; the sandbox key's file is written with its key id padded to the
 * built-in text's length (the comment line is not read by the client).
 */
export function stampUpdateKey(from, to, keyFolder) {
  const bytes = readFileSync(from);
  const built = keySettingsIn(bytes);
  if (built.length !== 1) throw new Error(`${from} holds ${built.length} update key settings instead of one`);
  const [{ at, text }] = built;
  const [comment, key] = readFileSync(join(keyFolder, 'minisign.pub'), 'utf8').split('\n');
  const prefix = 'untrusted comment: minisign public key ';
  const commentLength = Buffer.from(text, 'base64').length - key.length - 2;
  const setting = Buffer.from(`${prefix}${comment.slice(prefix.length).padStart(commentLength - prefix.length, '0')}\n${key}\n`).toString('base64');
  if (setting.length !== text.length) throw new Error(`the sandbox's update key does not fit in place of the built-in one of ${from}`);
  bytes.write(setting, at, 'latin1');
  rmSync(to, { force: true });
  writeFileSync(to, bytes, { mode: 0o755 });
}

/** -1, 0 or 1 as dotted version `a` is older than, equal to or newer than `b`. */
function compareVersions(a, b) {
  const left = a.split('.').map(Number);
  const right = b.split('.').map(Number);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const difference = (left[i] ?? 0) - (right[i] ?? 0);
    if (difference) return Math.sign(difference);
  }
  return 0;
}

/** A root CA of its own and a certificate for `host` made with it; the CA's key is deleted. */
function makeCertificates(folder, host) {
  const file = (name) => join(folder, name);
  const newKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  const ca = ['-subj', '/CN=Corvane sandbox root CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'];
  tool('openssl', ['req', '-x509', ...newKey, ...ca, '-days', '7', '-keyout', file('ca.key'), '-out', file('ca.pem')], 'the sandbox CA');
  tool('openssl', ['req', ...newKey, '-subj', `/CN=${host}`, '-keyout', file('server.key'), '-out', file('server.csr')], 'the update host key');
  writeFileSync(file('server.ext'), `basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:${host}\n`);
  const serial = `0x${randomBytes(8).toString('hex')}`;
  const signing = ['-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-set_serial', serial, '-days', '7', '-extfile', file('server.ext')];
  tool('openssl', ['x509', '-req', '-in', file('server.csr'), ...signing, '-out', file('server.pem')], 'the update host certificate');
  rmSync(file('ca.key'));
  return { ca: readFileSync(file('ca.pem'), 'utf8'), key: readFileSync(file('server.key')), cert: readFileSync(file('server.pem')) };
}

/**
 * Makes `host` an HTTPS host of the namespace at `address`: a root CA of its own (added to the
 * system's trusted roots) and a certificate for the host made with it, and the host named in the
 * hosts file; both files bind-mounted over the system's, on top of what an earlier call mounted.
 * Answers the certificate's key and chain and `close` (the undo, in reverse order).
 */
export function trustedHost({ folder, host, address }) {
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const { ca, key, cert } = makeCertificates(folder, host);
  const roots = join(folder, 'trusted-roots.pem');
  writeFileSync(roots, `${readFileSync(SYSTEM_ROOTS, 'utf8').trimEnd()}\n${ca}`);
  const hosts = join(folder, 'hosts');
  writeFileSync(hosts, `${readFileSync(HOSTS_FILE, 'utf8').trimEnd()}\n${address} ${host}\n`);
  const undo = [mountOver(roots, SYSTEM_ROOTS)];
  try {
    undo.push(mountOver(hosts, HOSTS_FILE));
  } catch (error) {
    undo[0]();
    throw error;
  }
  return {
    key,
    cert,
    close: () => {
      for (const step of undo.splice(0).reverse()) step();
    },
  };
}

/** Bind-mounts `source` over `target` (inside the sandbox's mount namespace); answers the undo. */
export function mountOver(source, target) {
  tool('mount', ['--bind', source, target], `mounting over ${target}`);
  return async () => {
    spawnSync('umount', [target], { stdio: 'ignore', timeout: TOOL_LIMIT_MS });
  };
}

/** The release's package: a stand-in installer of the manifest's version. */
function packageBytes(version) {
  const bytes = Buffer.alloc(PACKAGE_BYTES);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) % 251;
  bytes.write(`MZ Corvane Zuro ${version} setup (sandbox)`, 0, 'latin1');
  return bytes;
}

/**
 * Starts the update service for `host` inside the sandbox's namespace, in `folder`: the release of
 * `manifest` (testkit/contracts/update_manifest.json), signed by the key in `keyFolder`, and the
 * host's controller port, until `close`. Answers the manifest as served, the package's path and
 * size, and `close`. `installer`: a program whose bytes are the package (the Windows programs
 * really run the package they are given: the test kit's installer stand-in), else the package is
 * made of bytes the Linux stand-in only notes.
 */
export async function startUpdateService({ folder, keyFolder, host, manifest, installer }) {
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const packageUrl = new URL(manifest.url);
  if (packageUrl.host !== host) throw new Error(`the release's package ${manifest.url} is not on the update host ${host}`);
  const packageFile = join(folder, packageUrl.pathname.split('/').pop());
  const bytes = installer ? readFileSync(installer) : packageBytes(manifest.version);
  writeFileSync(packageFile, bytes);
  tool('minisign', ['-S', '-s', join(keyFolder, 'minisign.key'), '-m', packageFile, '-x', `${packageFile}.minisig`, '-t', `corvane-link ${manifest.version}`], 'signing the release');
  const served = { ...manifest, signature: readFileSync(`${packageFile}.minisig`).toString('base64') };

  const cleanups = [];
  const close = async () => {
    for (const cleanup of cleanups.splice(0).reverse()) cleanup();
  };
  try {
    const { key, cert, close: untrust } = trustedHost({ folder, host, address: '127.0.0.1' });
    cleanups.push(untrust);
    const server = createServer({ key, cert }, (req, res) => {
      const path = new URL(req.url, `https://${host}`).pathname;
      if (req.method !== 'GET') {
        res.writeHead(405).end();
        return;
      }
      const check = UPDATE_PATH.exec(path);
      if (check) {
        const [, target, arch, current] = check.map(decodeURIComponent);
        const offered = target === PACKAGE_TARGET.target && arch === PACKAGE_TARGET.arch && compareVersions(served.version, current) > 0;
        if (!offered) {
          res.writeHead(204).end();
          return;
        }
        res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(JSON.stringify(served));
        return;
      }
      if (path === packageUrl.pathname) {
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length }).end(bytes);
        return;
      }
      res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end('not found');
    });
    await new Promise((done, fail) => {
      server.once('error', fail);
      server.listen(UPDATE_PORT, '127.0.0.1', done);
    });
    cleanups.unshift(() => {
      server.closeAllConnections();
      server.close();
    });
    // The controller's port: a connection is all the diagnosis asks for, so each one is accepted
    // and closed at once.
    const controller = createTcpServer((socket) => socket.destroy());
    await new Promise((done, fail) => {
      controller.once('error', fail);
      controller.listen(CONTROLLER_PORT, '127.0.0.1', done);
    });
    cleanups.unshift(() => controller.close());
  } catch (error) {
    await close();
    throw error;
  }
  return { manifest: served, packageFile, packageBytes: bytes.length, close };
}
