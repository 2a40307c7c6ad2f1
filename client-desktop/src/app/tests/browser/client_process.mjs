// The desktop client on the headless shell for the browser tests: its own data folders, machine
// root and pipe namespace below `root`, and a default browser (`root`/browser.sh) of the test's.
import { spawn } from 'node:child_process';
import { join } from 'node:path';

export { waitFor } from '../../../../../testkit/sandbox/sandbox.mjs';

export const CLIENT = process.env.CORVANE_CLIENT;
export const HARNESS = process.env.CORVANE_WEB_HARNESS;
export const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';

export function startClient(root, name, args = []) {
  const endpointFile = join(root, `${name}.json`);
  const child = spawn(CLIENT, args, {
    env: {
      ...process.env,
      CORVANE_SHELL: 'headless',
      CORVANE_HEADLESS_ENDPOINT_FILE: endpointFile,
      CORVANE_MACHINE_ROOT: join(root, 'machine'),
      CORVANE_PIPE_NAMESPACE: `browser-${process.pid}`,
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

