// One redaction for every error text that is logged, recorded or shown: bounded, single-line,
// without tokens, credentials, cookies, private keys or the Windows user name.
import { errorText } from './error_text';

export const DEFAULT_REDACTION_LIMIT = 500;
export const MAX_REDACTION_LIMIT = 16 * 1024;
export const MAX_REDACTION_WINDOW = 65_536;

export function normalizeLimit(limit: number): number {
  if (typeof limit !== 'number' || !Number.isFinite(limit)) return 0;
  return Math.min(MAX_REDACTION_LIMIT, Math.max(0, Math.trunc(limit)));
}

const QUERY_SECRET_NAMES =
  'code|state|token|access_token|refresh_token|id_token|session_token|client_secret|api_key|apikey|assertion';
const KEY_SECRET_NAMES =
  'access_?token|refresh_?token|id_?token|session_?token|client_?secret|api_?key|password|assertion';

const REPLACEMENTS: ReadonlyArray<readonly [RegExp, string]> = [
  [/(-----BEGIN [A-Z ]{0,40}PRIVATE KEY-----)[\s\S]*/g, '$1 [redacted]'],
  [/\b[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\b/g, '[token]'],
  [new RegExp(`([?&])(${QUERY_SECRET_NAMES})=[^&\\s]*`, 'gi'), '$1$2=[redacted]'],
  [
    new RegExp(
      `((["']?)(?:${KEY_SECRET_NAMES})\\2\\s*[:=]\\s*)(?:"(?:[^"\\\\]|\\\\.)*"|'(?:[^'\\\\]|\\\\.)*'|[^\\s,;&}]+)`,
      'gi',
    ),
    '$1[redacted]',
  ],
  [/((?:proxy-)?authorization\s*[:=]\s*)(?:(?:bearer|basic)\s+)?[^\s,;]+/gi, '$1[redacted]'],
  [/((?:set-)?cookie\s*:\s*)[^\r\n]*/gi, '$1[redacted]'],
  [/(https?:\/\/)[^\s/@:]+(?::[^\s/@]*)?@/gi, '$1[redacted]@'],
  [/([A-Za-z]:\\Users\\)[^\\/\r\n]+(?=\\)/gi, '$1[user]'],
  // The model proxy's local capability authorises any local tool that holds it.
  [/cvlink_[A-Za-z0-9_]*/g, 'cvlink_[redacted]'],
  [/[\u0000-\u001F\u007F]+/g, ' '],
];

/** Bounded, single-line text of the error without secrets, at most `limit` characters. */
export function redactText(error: unknown, limit: number = DEFAULT_REDACTION_LIMIT): string {
  const max = normalizeLimit(limit);
  if (max === 0) return '';
  const window = Math.min(MAX_REDACTION_WINDOW, Math.max(max, max * 4 + 1024));
  let text = errorText(error).slice(0, window);
  for (const [pattern, replacement] of REPLACEMENTS) text = text.replace(pattern, replacement);
  return text.slice(0, max);
}

/** Errors of a replaced sign-in session, which the interface drops silently. */
export function isStaleAuthError(error: unknown): boolean {
  return redactText(error).includes('AUTH_OPERATION_STALE');
}

export const UNKNOWN_RUNTIME_ERROR = 'unknown runtime error';
export const RUNTIME_MESSAGE_LIMIT = 1_900;
export const RUNTIME_TEXT_LIMIT = 2_000;

function position(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

/** The text recorded for an uncaught script error: "<message> at <line>:<column>". */
export function describeRuntimeError(error: unknown, message: unknown, line: unknown, column: unknown): string {
  const source =
    error !== null && error !== undefined
      ? error
      : message !== null && message !== undefined
        ? message
        : UNKNOWN_RUNTIME_ERROR;
  const text = redactText(source, RUNTIME_MESSAGE_LIMIT) || UNKNOWN_RUNTIME_ERROR;
  return `${text} at ${position(line)}:${position(column)}`.slice(0, RUNTIME_TEXT_LIMIT);
}
