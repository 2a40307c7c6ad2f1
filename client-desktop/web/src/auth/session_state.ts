// The page's view of the signed-in session: its generation, the signed-in flag, the checks every
// session-bound operation makes after an await, and the tests that classify session failures.
import { readProbe } from '../bridge/connection_commands';
import { codeError } from '../core/timeouts';
import { errorText } from '../errors/error_text';

export const AUTH_OPERATION_STALE = 'AUTH_OPERATION_STALE';
export const NOT_AUTHENTICATED_TEXT = 'Not authenticated - please log in first';

export const sessionState = {
  sessionGeneration: 0,
  signedIn: false,
  /** The start-up session epoch, and the epoch of the running start-up reconciliation. */
  startupEpoch: 0,
  startupReconciliation: null as number | null,
  /** The forced token synchronisation that start-up runs, while it runs. */
  startupTokenSync: null as Promise<unknown> | null,
};

export function currentSessionGeneration(): number {
  return sessionState.sessionGeneration;
}

export function isCurrentSession(generation: number): boolean {
  return generation === sessionState.sessionGeneration;
}

export function isSignedInSession(generation: number): boolean {
  return sessionState.signedIn && isCurrentSession(generation);
}

export function assertSignedInSession(generation: number): void {
  if (!isSignedInSession(generation)) throw codeError(AUTH_OPERATION_STALE);
}

export function assertCurrentSession(generation: number): void {
  if (!isCurrentSession(generation)) throw codeError(AUTH_OPERATION_STALE);
}

/** The native auth generation, passed unchanged as `expectedAuthGeneration`. */
export function readAuthGeneration(): Promise<number> {
  return readProbe<number>('authGeneration');
}

export type TriState = true | false | 'unknown';

/** `is_authenticated`: "Not authenticated - please log in first" means false, other failures unknown. */
export async function probeNativeAuthenticated(): Promise<TriState> {
  try {
    return (await readProbe<boolean>('authenticated')) === true;
  } catch (error) {
    return errorText(error).includes(NOT_AUTHENTICATED_TEXT) ? false : 'unknown';
  }
}

export type SessionClass = 'ready' | 'temporarily-unavailable' | 'expired';

export function classifySession(tokenObtained: boolean, native: TriState, client: TriState): SessionClass {
  if (tokenObtained || native === true) return 'ready';
  if (client === true) return 'temporarily-unavailable';
  if (native === false && client === false) return 'expired';
  return 'temporarily-unavailable';
}

export function classifyLifecycle(native: TriState, client: TriState): 'ready' | 'expired' | 'unknown' {
  if (native === true || client === true) return 'ready';
  if (native === false && client === false) return 'expired';
  return 'unknown';
}

export const TOKEN_FALLBACK_LIFETIME_S = 3300;

/** The claims of a JWT, or null when its payload is missing or not a JSON object. */
export function jwtPayload(token: string): Record<string, unknown> | null {
  try {
    const part = token.split('.')[1];
    if (!part) return null;
    let base64 = part.replace(/-/g, '+').replace(/_/g, '/');
    while (base64.length % 4 !== 0) base64 += '=';
    const payload = JSON.parse(atob(base64)) as unknown;
    if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
    return payload as Record<string, unknown>;
  } catch {
    return null;
  }
}

/** The `exp` claim of a JWT, or null when it is missing, unreadable or zero. */
export function jwtExpiry(token: string): number | null {
  const payload = jwtPayload(token);
  if (!payload) return null;
  const exp = Number(payload.exp);
  return Number.isFinite(exp) && exp !== 0 ? exp : null;
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

/** A token's expiry in Unix seconds: its `exp`, else now + 3300 s. */
export function tokenExpiry(token: string, now: number = nowSeconds()): number {
  return jwtExpiry(token) ?? now + TOKEN_FALLBACK_LIFETIME_S;
}

export function hasMoreThan(expiresAt: number, seconds: number, now: number = nowSeconds()): boolean {
  return expiresAt - now > seconds;
}

const AUTH_EXPIRED_WORDS = /\b(?:not authenticated|unauthorized|login required|session expired)\b/i;
const AUTH_EXPIRED_CHINESE = /登录状态.{0,8}(?:失效|过期)/;
const AUTH_EXPIRED_STATUS = /\b(?:http(?:\s+status)?|status(?:\s+code)?|api(?:\s+error)?|response)\s*[:=]?\s*401\b/i;

export function isAuthExpiredError(error: unknown): boolean {
  const text = errorText(error);
  return (
    text.includes('AUTH_EXPIRED') ||
    AUTH_EXPIRED_WORDS.test(text) ||
    AUTH_EXPIRED_CHINESE.test(text) ||
    /^\s*401\s*$/.test(text) ||
    AUTH_EXPIRED_STATUS.test(text)
  );
}

const REJECTED_GRANT_CODES = new Set(['invalid_grant', 'login_required', 'interaction_required', 'session_expired', 'not_authenticated']);

function carriesRejectedCode(value: unknown, fields: readonly string[]): boolean {
  if (!value || typeof value !== 'object') return false;
  const record = value as Record<string, unknown>;
  return fields.some((field) => typeof record[field] === 'string' && REJECTED_GRANT_CODES.has(record[field] as string));
}

/** The identity provider refused the refresh grant for good. */
export function isRejectedGrantError(error: unknown): boolean {
  if (!error || typeof error !== 'object') return false;
  const record = error as Record<string, unknown>;
  if (carriesRejectedCode(record, ['code'])) return true;
  if (carriesRejectedCode(record.data, ['code', 'error'])) return true;
  return record.cause !== error && carriesRejectedCode(record.cause, ['code', 'error']);
}

const DAMAGED_RECORD_MARKERS = [
  'PRIMARY_LOGIN_RECORD_INVALID',
  'DPAPI unprotect failed:',
  'private path is not a regular file',
  'private file is empty',
  'private file exceeds ',
  'Invalid access token record:',
  'Invalid access token encoding:',
];

export function isDamagedPrimaryLoginError(error: unknown): boolean {
  const text = errorText(error);
  return DAMAGED_RECORD_MARKERS.some((marker) => text.includes(marker));
}

export const REFRESH_BACKOFF_DELAYS_MS = [15_000, 30_000, 60_000, 120_000, 300_000] as const;

/** Holds the lifecycle reconciliation back after failures; a clock that went back resets it. */
export class RefreshBackoff {
  attempt = 0;
  lastFailureAt: number | null = null;
  retryAfter = 0;

  constructor(private readonly now: () => number = () => Date.now()) {}

  mayRun(): boolean {
    const now = this.now();
    if (!Number.isFinite(now) || this.lastFailureAt === null) return true;
    if (now < this.lastFailureAt) {
      this.reset();
      return true;
    }
    return now >= this.retryAfter;
  }

  recordFailure(): void {
    const now = this.now();
    if (!Number.isFinite(now)) {
      this.reset();
      return;
    }
    if (this.lastFailureAt !== null && now < this.lastFailureAt) this.reset();
    const delay = REFRESH_BACKOFF_DELAYS_MS[Math.min(this.attempt, 4)] as number;
    this.attempt = Math.min(this.attempt + 1, 5);
    this.lastFailureAt = now;
    this.retryAfter = now + delay;
  }

  reset(): void {
    this.attempt = 0;
    this.lastFailureAt = null;
    this.retryAfter = 0;
  }
}

/** Activity flags of the interface's interactive work, which holds the foreground check back. */
const busyFlags = new Map<string, () => boolean>();

export function registerInteractiveWork(name: string, busy: () => boolean): void {
  busyFlags.set(name, busy);
}

export function isInteractiveWorkBusy(): boolean {
  if (sessionState.startupReconciliation !== null) return true;
  for (const busy of busyFlags.values()) {
    try {
      if (busy()) return true;
    } catch {
      // A broken flag does not hold the check back.
    }
  }
  return false;
}
