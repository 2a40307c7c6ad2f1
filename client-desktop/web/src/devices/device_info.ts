// The page-wide reads of the device identity and of the signed-in account's ID-token claims, the
// display rules of those claims, and the clipboard copy that every page uses.
import { invoke } from '../bridge/native_bridge';
import { ExclusiveRunner } from '../core/gates';
import { CachedSingleFlight } from '../core/single_flight';
import { codeError, withTimeout, withTimeoutOrNull } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { readClientAuthenticated, readIdTokenClaims } from '../auth/identity_client';
import { isIdentityProviderConfigured } from '../auth/identity_config';
import { currentSessionGeneration, isCurrentSession, isSignedInSession, sessionState } from '../auth/session_state';
import { recordClientFailure } from '../shell/failures';
import { onSessionReset } from '../shell/flow_hooks';
import { showToast } from '../shell/toast';

export interface DeviceIdentityInfo {
  machine_id?: string | null;
  short_machine_id?: string | null;
  platform?: string | null;
  device_name?: string | null;
  identity_id?: string | null;
  host?: string | null;
  ip?: string | null;
}

export const DEVICE_IDENTITY_WAIT_MS = 1_200;
export const SHARED_READ_MS = 30_000;
export const CLIPBOARD_TIMEOUT_MS = 2_000;
export const CLAIMS_LOG_WAIT_MS = 1_000;

export const deviceState = {
  identity: null as DeviceIdentityInfo | null,
  claims: null as Record<string, unknown> | null,
};

const identityReads = new CachedSingleFlight<DeviceIdentityInfo | null>(0, undefined, SHARED_READ_MS);
const claimsReads = new CachedSingleFlight<Record<string, unknown> | null>(0, undefined, SHARED_READ_MS);

onSessionReset(() => {
  deviceState.identity = null;
  forgetDisplayClaims();
});

/** Forgets the kept claims and lets the next read start afresh. */
export function forgetDisplayClaims(): void {
  deviceState.claims = null;
  claimsReads.invalidate();
}

/** The device identity, or null when it cannot be read within 1.2 s; never fails. */
export function readDeviceIdentityInfo(): Promise<DeviceIdentityInfo | null> {
  const generation = currentSessionGeneration();
  const read = identityReads
    .run(() => invoke<DeviceIdentityInfo | null>('get_device_identity_info'))
    .then(
      (info) => {
        if (!info || typeof info !== 'object' || !isCurrentSession(generation)) return null;
        deviceState.identity = info;
        return info;
      },
      () => null,
    );
  return withTimeoutOrNull(read, DEVICE_IDENTITY_WAIT_MS);
}

/** The signed-in account's ID-token claims, or null; never fails. */
export function readDisplayClaims(): Promise<Record<string, unknown> | null> {
  if (!sessionState.signedIn) return Promise.resolve(null);
  return claimsReads
    .run(async () => {
      const generation = currentSessionGeneration();
      if (!(await readClientAuthenticated()) || !isSignedInSession(generation)) return null;
      const claims = await readIdTokenClaims();
      if (!isSignedInSession(generation)) return null;
      deviceState.claims = claims;
      return claims;
    })
    .catch(() => null);
}

function claimText(claims: Record<string, unknown>, key: string): string | null {
  const value = claims[key];
  return typeof value === 'string' ? value : null;
}

function firstPresent(claims: Record<string, unknown>, keys: readonly string[]): string | null {
  for (const key of keys) {
    const value = claimText(claims, key);
    if (value !== null) return value;
  }
  return null;
}

export function displayName(record: Record<string, unknown> | null | undefined): string {
  const claims = record ?? {};
  const name = (firstPresent(claims, ['name', 'username', 'preferred_username']) ?? '').trim();
  if (name) return name;
  const email = claimText(claims, 'email');
  if (email === null) return '';
  const local = email.split('@')[0] ?? '';
  return local || email;
}

export function displaySecondLine(record: Record<string, unknown> | null | undefined): string {
  const claims = record ?? {};
  const email = (claimText(claims, 'email') ?? '').trim();
  if (email) return email;
  const alternative = (firstPresent(claims, ['preferred_username', 'username']) ?? '').trim();
  return alternative.includes('@') ? alternative : '';
}

export function displayInitial(record: Record<string, unknown> | null | undefined): string {
  const source = displayName(record) || displaySecondLine(record);
  const first = [...source][0];
  return first ? first.toUpperCase() : '本';
}

const SUMMARY_KEYS = ['name', 'username', 'preferred_username', 'email', 'email_verified', 'sub', 'roles', 'organizations'];

/** Logs a summary of the claims (no phone number or picture, only the names of other claims). */
export async function logDisplayClaims(where: string): Promise<void> {
  if (!isIdentityProviderConfigured()) return;
  const claims = await withTimeoutOrNull(readDisplayClaims(), CLAIMS_LOG_WAIT_MS);
  if (!claims) return;
  const summary: Record<string, unknown> = {};
  const extraKeys: string[] = [];
  for (const [key, value] of Object.entries(claims)) {
    if (SUMMARY_KEYS.includes(key)) summary[key] = value;
    else if (key === 'phone_number' || key === 'picture') {
      if (value !== undefined && value !== null && value !== '') summary[key] = '[present]';
    } else extraKeys.push(key);
  }
  summary.extraKeys = extraKeys;
  console.info(`[logto-profile:${where}] id token claims`, summary);
}

const clipboardGate = new ExclusiveRunner();

/** Copies the text; tells the user either way and answers whether it worked. */
export async function copyToClipboard(text: string, label: string): Promise<boolean> {
  try {
    const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
    if (!clipboard || typeof clipboard.writeText !== 'function') throw codeError('CLIPBOARD_UNAVAILABLE');
    // The gate stays held until the write itself settles; the wait for it is bounded.
    await withTimeout(
      clipboardGate.run(() => clipboard.writeText(text), 'CLIPBOARD_WRITE_IN_PROGRESS'),
      CLIPBOARD_TIMEOUT_MS,
      'CLIPBOARD_WRITE_TIMEOUT',
    );
    showToast(`${label}已复制`);
    return true;
  } catch (error) {
    console.warn(`[clipboard] unable to copy ${label}`, redactText(error));
    recordClientFailure('clipboard-write', error);
    showToast(
      errorText(error) === 'CLIPBOARD_WRITE_IN_PROGRESS' ? `${label}复制请求仍在处理中，请稍候` : `${label}复制失败，请检查系统剪贴板权限`,
      true,
    );
    return false;
  }
}
