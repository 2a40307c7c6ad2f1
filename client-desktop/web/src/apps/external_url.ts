// The one policy for every address the interface hands to the operating system, and the bounded
// opening of an accepted address (shell opener for web, mail and telephone addresses, the native
// managed-application opener for an application's own protocol).
import { invoke } from '../bridge/native_bridge';
import { ExclusiveRunner } from '../core/gates';
import { isBlockedManagedAppScheme } from '../core/managed_app_schemes';
import { codeError, withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { pageControl, waitForPaint } from '../auth/identity_client';
import { recordClientFailure } from '../shell/failures';
import { showToast } from '../shell/toast';

export type ExternalUrlClass = 'standard' | 'managed-protocol' | 'rejected';

export const MAX_EXTERNAL_URL_LENGTH = 2048;
export const EXTERNAL_URL_OPEN_TIMEOUT_MS = 8_000;

const STANDARD_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);
const REJECTED_SCHEMES = new Set([
  'about:',
  'blob:',
  'cmd:',
  'data:',
  'file:',
  'javascript:',
  'ms-device-enrollment:',
  'ms-settings:',
  'powershell:',
  'pwsh:',
  'search-ms:',
  'shell:',
  'vbscript:',
]);
// Control characters, the blank, DEL and the backslash.
const FORBIDDEN_CHARACTER = /[\u0000-\u0020\u007F\\]/;
const MANAGED_SCHEME_NAME = /^[a-z][a-z0-9+.-]{1,31}$/;

export function classifyExternalUrl(text: unknown): ExternalUrlClass {
  if (typeof text !== 'string' || text === '' || text.length > MAX_EXTERNAL_URL_LENGTH) return 'rejected';
  if (FORBIDDEN_CHARACTER.test(text)) return 'rejected';
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return 'rejected';
  }
  if (url.username !== '' || url.password !== '') return 'rejected';
  const protocol = url.protocol.toLowerCase();
  if (STANDARD_SCHEMES.has(protocol)) return 'standard';
  const name = protocol.slice(0, -1);
  // The native opener's denylist applies here as well, so both sides refuse the same schemes.
  if (REJECTED_SCHEMES.has(protocol) || isBlockedManagedAppScheme(name)) return 'rejected';
  if (!MANAGED_SCHEME_NAME.test(name)) return 'rejected';
  return text.toLowerCase().startsWith(`${name}://`) ? 'managed-protocol' : 'rejected';
}

/** The address trimmed when the policy accepts it, else the empty text. */
export function acceptedUrl(value: string | null | undefined): string {
  const trimmed = (value ?? '').trim();
  return classifyExternalUrl(trimmed) === 'rejected' ? '' : trimmed;
}

const openingGate = new ExclusiveRunner();
let recovering = false;

function openThroughGate(url: string, kind: ExternalUrlClass): Promise<unknown> {
  return openingGate.run(
    () => (kind === 'managed-protocol' ? invoke('open_managed_app_url', { url }) : invoke('plugin:opener|open_url', { url })),
    'EXTERNAL_URL_OPEN_IN_PROGRESS',
  );
}

/** Opens an address the policy accepts; one opening at a time, waited for at most 8 s. */
export async function openExternalUrl(url: string): Promise<void> {
  try {
    const kind = classifyExternalUrl(url);
    if (kind === 'rejected') throw codeError('EXTERNAL_URL_REJECTED');
    // The gate stays held until the opener really settles, also after the wait below ended.
    await withTimeout(openThroughGate(url, kind), EXTERNAL_URL_OPEN_TIMEOUT_MS, 'EXTERNAL_URL_OPEN_TIMEOUT');
  } catch (error) {
    if (errorText(error) === 'EXTERNAL_URL_OPEN_IN_PROGRESS' && openingGate.busy && !recovering) {
      recovering = true;
      recordClientFailure('external-url-launch-capacity', error);
      showToast('系统打开请求长时间无响应，正在自动恢复界面…', true);
      await waitForPaint();
      recovering = false;
      if (openingGate.busy) {
        pageControl.reload();
        return new Promise<never>(() => undefined);
      }
    }
    throw error;
  }
}
