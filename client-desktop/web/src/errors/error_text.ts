// The one reader of an error's text, for every error value the interface meets: error objects,
// native error strings, numbers, null.

export const UNPRINTABLE_ERROR = '[unprintable error]';

/**
 * The error's `message` when it is neither null nor missing, else the value itself, else the
 * empty text, as a string. A message or value that cannot be read or converted gives
 * "[unprintable error]".
 */
export function errorText(error: unknown): string {
  try {
    if (error === null || error === undefined) return '';
    const message = (error as { message?: unknown }).message;
    const value = message !== null && message !== undefined ? message : error;
    return String(value ?? '');
  } catch {
    return UNPRINTABLE_ERROR;
  }
}
