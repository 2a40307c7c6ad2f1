// The operating system the window shell reports ("os" plugin). The interface branches on it where
// Windows behaves differently (token storage, start-up recovery, releases, analytics); the
// desktop client always reports "windows". Read once through the bridge and kept for the page.
import { codeError, withTimeout } from '../core/timeouts';
import { invoke } from './native_bridge';

export const OS_PLATFORM_COMMAND = 'plugin:os|platform';
export const OS_PLATFORM_TIMEOUT_MS = 5_000;
export const OS_PLATFORM_TIMEOUT_CODE = 'OS_PLATFORM_PROBE_TIMEOUT';
export const OS_PLATFORM_INVALID_CODE = 'OS_PLATFORM_INVALID';

let platformRead: Promise<string> | null = null;

/** The platform the shell reports; a failed read is forgotten, so the next call asks again. */
export function readShellPlatform(): Promise<string> {
  if (platformRead) return platformRead;
  const read = withTimeout(invoke<unknown>(OS_PLATFORM_COMMAND), OS_PLATFORM_TIMEOUT_MS, OS_PLATFORM_TIMEOUT_CODE).then(
    (value) => {
      if (typeof value !== 'string' || !value) throw codeError(OS_PLATFORM_INVALID_CODE);
      return value;
    },
  );
  platformRead = read;
  read.catch(() => {
    if (platformRead === read) platformRead = null;
  });
  return read;
}

/** Whether the shell reports Windows. */
export async function isWindowsShell(): Promise<boolean> {
  return (await readShellPlatform()) === 'windows';
}

/** Forgets the kept answer (tests). */
export function resetShellPlatform(): void {
  platformRead = null;
}
