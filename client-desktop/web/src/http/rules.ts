// Shared rules of the interface's own HTTP requests: options, headers, retries and error texts.
import { errorText } from '../errors/error_text';

export const API_FETCH_OPTIONS = {
  cache: 'no-store',
  credentials: 'omit',
  redirect: 'error',
} as const satisfies RequestInit;

/** The caller's headers, a JSON content type when absent, and the bearer token. */
export function apiRequestHeaders(headers: HeadersInit | undefined, accessToken: string): Headers {
  const result = new Headers(headers);
  if (!result.has('Content-Type')) result.set('Content-Type', 'application/json');
  result.set('Authorization', `Bearer ${accessToken}`);
  return result;
}

const IDEMPOTENT_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);

export function isIdempotentMethod(method: string | undefined | null): boolean {
  if (method === undefined || method === null) return true;
  return IDEMPOTENT_METHODS.has(method.trim().toUpperCase());
}

export const RETRYABLE_STATUSES: ReadonlySet<number> = new Set([408, 425, 429, 500, 502, 503, 504]);
export const MAX_RETRY_AFTER_MS = 2000;

/** Delay before retrying a status, or null when the request must not be retried. */
export function retryDelayForStatus(
  status: number,
  retryAfter: string | null | undefined,
  now: number,
  jitter: number,
): number | null {
  if (!RETRYABLE_STATUSES.has(status)) return null;
  const spread = Math.min(499, Math.max(0, Number.isFinite(jitter) ? Math.trunc(jitter) : 0));
  const header = (retryAfter ?? '').trim();
  let parsed: number | null = null;
  if (header !== '') {
    if (/^\d+$/.test(header)) {
      parsed = Number(header) * 1000;
    } else {
      const date = Date.parse(header);
      if (Number.isFinite(date)) parsed = Math.max(0, date - now);
    }
  }
  if (parsed === null) return 500 + spread;
  if (parsed > MAX_RETRY_AFTER_MS) return null;
  if (parsed === 0) return 100 + spread;
  return parsed;
}

const PERMANENT_MESSAGE = /invalid (?:url|header)|failed to parse (?:url|header)|unsupported (?:url|scheme)/i;
const TRANSIENT_MESSAGE = /\b(?:network|fetch|connection|socket|stream|timed?\s*out|timeout|aborted)\b/i;

export function isTransientApiError(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name;
  const message = errorText(error);
  if (message.includes('AUTH_OPERATION_STALE') || message.includes('AUTH_EXPIRED')) return false;
  if (message.startsWith('RESPONSE_TOO_LARGE:')) return false;
  if (name === 'SyntaxError') return false;
  if (PERMANENT_MESSAGE.test(message)) return false;
  if (name === 'AbortError' || name === 'TypeError') return true;
  return TRANSIENT_MESSAGE.test(message);
}

export function httpErrorText(status: number, bodyText: string | null | undefined, bodyReadFailed: boolean): string {
  const prefix = Number.isInteger(status) && status >= 100 && status <= 999 ? `HTTP ${status}` : 'HTTP error';
  const body = (bodyText ?? '').trim();
  if (body) return `${prefix}: ${body}`;
  if (bodyReadFailed) return `${prefix}: response body unavailable`;
  return prefix;
}

export const RELEASE_CHECK_SUCCESS_INTERVAL_MS = 900_000;
export const RELEASE_CHECK_RETRY_INTERVAL_MS = 60_000;

function elapsedAtLeast(nowMs: number, reference: number, interval: number): boolean {
  if (!(reference > 0) || reference > nowMs) return true;
  return nowMs - reference >= interval;
}

export function isReleaseCheckDue(force: boolean, nowMs: number, lastAttemptAt: number, lastSuccessAt: number): boolean {
  if (force) return true;
  if (lastSuccessAt > 0 && lastSuccessAt >= lastAttemptAt) {
    return elapsedAtLeast(nowMs, lastSuccessAt, RELEASE_CHECK_SUCCESS_INTERVAL_MS);
  }
  return elapsedAtLeast(nowMs, lastAttemptAt, RELEASE_CHECK_RETRY_INTERVAL_MS);
}
