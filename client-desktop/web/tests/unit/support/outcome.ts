// A promise's outcome as `{ value }` or `{ error }` with the error's text (native refusals are
// plain texts, the page's own failures Errors), so that a rejection is never left unhandled.
import { errorText } from '../../../src/errors/error_text';

export const outcome = (promise: Promise<unknown>) =>
  promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error: errorText(error) }),
  );
