// The desktop client on the headless shell for the browser tests: its own data folders, machine
// root and pipe namespace below `root`, and a default browser (`root`/browser.sh) of the test's.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';

export { waitFor } from '../../../../../testkit/sandbox/sandbox.mjs';

export const CLIENT = process.env.CORVANE_CLIENT;
export const HARNESS = process.env.CORVANE_WEB_HARNESS;
export const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';

// One pipe namespace for the clients of this test run; its folder goes when the run ends.
// A test run in a network namespace of its own is given its pipe namespace (process ids repeat
// across namespaces; the pipe folder does not).
const PIPE_NAMESPACE = process.env.CORVANE_TEST_PIPE_NAMESPACE ?? `browser-${process.pid}`;
process.on('exit', () => rmSync(join('/dev/shm/corvane-objects', PIPE_NAMESPACE), { recursive: true, force: true }));

/** `program` in place of CORVANE_CLIENT, `env` added to the client's environment. */
export function startClient(root, name, args = [], { program = CLIENT, env = {} } = {}) {
  const endpointFile = join(root, `${name}.json`);
  const child = spawn(program, args, {
    env: {
      ...process.env,
      ...env,
      CORVANE_SHELL: 'headless',
      CORVANE_HEADLESS_ENDPOINT_FILE: endpointFile,
      CORVANE_MACHINE_ROOT: join(root, 'machine'),
      CORVANE_PIPE_NAMESPACE: PIPE_NAMESPACE,
      CORVANE_BROWSER: join(root, 'browser.sh'),
      APPDATA: join(root, 'Roaming'),
      LOCALAPPDATA: join(root, 'Local'),
      NO_COLOR: '1',
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, endpointFile, exited };
}

