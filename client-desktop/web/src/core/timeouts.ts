// Bounded waits: every promise the interface waits for is raced against a timer that fails with a
// stable upper-case code. The code is the error's whole message; callers compare messages.

export type Clock = () => number;
export const systemClock: Clock = () => Date.now();

export function codeError(code: string): Error {
  return new Error(code);
}

export function isSafeNonNegativeInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

export function isSafePositiveInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0;
}

/** Settles as the promise does within `ms`, else fails with `code`. The work is not cancelled. */
export function withTimeout<T>(promise: Promise<T>, ms: number, code: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      reject(codeError(code));
    }, ms);
    promise.then(
      (value) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

/** The promise's value, or null when it fails or does not settle within `ms`. */
export function withTimeoutOrNull<T>(promise: Promise<T>, ms: number): Promise<T | null> {
  return withTimeout(promise, ms, 'TIMEOUT').catch(() => null);
}

/**
 * Races the promise against `controller` and a timer. Its own timer aborts the controller with
 * `code` as the reason and fails with `code`; an abort by anyone else fails with `code` + "_ABORTED".
 */
export function withAbortTimeout<T>(
  promise: Promise<T>,
  controller: AbortController,
  ms: number,
  code: string,
): Promise<T> {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) {
    throw new RangeError('timeoutMs must be a positive finite number');
  }
  const signal = controller.signal;
  if (signal.aborted) {
    promise.catch(() => undefined);
    return Promise.reject(codeError(`${code}_ABORTED`));
  }
  return new Promise<T>((resolve, reject) => {
    let done = false;
    let ownAbort = false;
    const finish = () => {
      done = true;
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
    };
    const onAbort = () => {
      if (done) return;
      finish();
      reject(codeError(ownAbort ? code : `${code}_ABORTED`));
    };
    const timer = setTimeout(() => {
      if (done) return;
      ownAbort = true;
      controller.abort(code);
      if (!done) {
        finish();
        reject(codeError(code));
      }
    }, ms);
    signal.addEventListener('abort', onAbort);
    promise.then(
      (value) => {
        if (done) return;
        finish();
        resolve(value);
      },
      (error: unknown) => {
        if (done) return;
        finish();
        reject(error);
      },
    );
  });
}

/**
 * Awaits `step(value)`. When it fails with its own time-out, `confirm` re-reads the authoritative
 * state; a confirmed end state counts as success (no value). Otherwise, also when the re-read
 * itself fails, the step's time-out is rethrown. Every other failure is rethrown unchanged.
 */
export async function confirmOnTimeout<T, R>(
  value: T,
  step: (value: T) => Promise<R>,
  isOwnTimeout: (error: unknown) => boolean,
  confirm: () => Promise<boolean>,
): Promise<R | undefined> {
  try {
    return await step(value);
  } catch (error) {
    if (!isOwnTimeout(error)) throw error;
    let confirmed = false;
    try {
      confirmed = await confirm();
    } catch {
      // The state could not be re-read: the outcome stays unknown, reported as the time-out.
    }
    if (confirmed) return undefined;
    throw error;
  }
}

export function abortError(): Error {
  const error = new Error('Operation aborted');
  error.name = 'AbortError';
  return error;
}

/** Resolves after max(0, ms); rejects with an AbortError when the signal aborts first. */
export function abortableSleep(ms: number, signal?: AbortSignal): Promise<void> {
  if (signal?.aborted) return Promise.reject(abortError());
  return new Promise<void>((resolve, reject) => {
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, Math.max(0, ms));
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export type Settled<T> = { status: 'fulfilled'; value: T } | { status: 'rejected'; reason: unknown };

/** Runs `fn` over the items with at most `concurrency` in flight; results in input order. */
export async function mapWithConcurrency<T, R>(
  items: readonly T[],
  concurrency: number,
  fn: (item: T, index: number) => Promise<R>,
): Promise<Settled<R>[]> {
  if (!isSafePositiveInteger(concurrency)) {
    throw new RangeError('concurrency must be a positive safe integer');
  }
  if (items.length === 0) return [];
  const results: Settled<R>[] = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const index = next++;
      try {
        results[index] = { status: 'fulfilled', value: await fn(items[index] as T, index) };
      } catch (reason) {
        results[index] = { status: 'rejected', reason };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, items.length) }, worker));
  return results;
}

export const BOUNDED_RETRY_ATTEMPTS = 3;
export const BOUNDED_RETRY_DELAYS_MS = [750, 1500] as const;
export const BOUNDED_RETRY_SLICE_MS = 100;

/**
 * Up to three attempts; stops with null once `isCurrent` turns false. Between attempts it waits
 * 750 ms, then 1500 ms, in slices of at most 100 ms, ending early when `readKey` changes.
 */
export async function boundedRetry<T>(
  attempt: (n: number) => Promise<T>,
  isCurrent: () => boolean,
  onRetry: (n: number) => void,
  sleep: (ms: number) => Promise<void> = (ms) => abortableSleep(ms),
  readKey?: () => unknown,
): Promise<T | null> {
  for (let n = 1; n <= BOUNDED_RETRY_ATTEMPTS; n++) {
    if (!isCurrent()) return null;
    const key = readKey?.();
    try {
      const result = await attempt(n);
      if (!isCurrent()) return null;
      if (result) return result;
    } catch {
      if (!isCurrent()) return null;
    }
    if (n === BOUNDED_RETRY_ATTEMPTS) return null;
    onRetry(n);
    let remaining = BOUNDED_RETRY_DELAYS_MS[n - 1] as number;
    let keyChanged = false;
    while (remaining > 0) {
      const slice = Math.min(BOUNDED_RETRY_SLICE_MS, remaining);
      await sleep(slice);
      remaining -= slice;
      if (!isCurrent()) return null;
      if (readKey && readKey() !== key) {
        keyChanged = true;
        break;
      }
    }
    if (!keyChanged && !isCurrent()) return null;
  }
  return null;
}

/** Label and new byte total of a download progress step. */
export function downloadProgressLabel(
  downloaded: number,
  chunk: number,
  total: number | null | undefined,
): { downloaded: number; label: string } {
  const clean = (value: number) => (Number.isFinite(value) && value > 0 ? value : 0);
  const next = Math.min(Number.MAX_SAFE_INTEGER, clean(downloaded) + clean(chunk));
  if (total == null || !Number.isFinite(total) || total <= 0) {
    return { downloaded: next, label: '下载中' };
  }
  const percent = Math.min(100, Math.max(0, Math.round((next * 100) / total)));
  return { downloaded: next, label: `下载 ${percent}%` };
}

export const LISTENER_RETRY_BASES_MS = [250, 1_000, 3_000, 10_000, 30_000] as const;

/** 32-bit FNV-1a over UTF-16 code units. */
export function fnv1a32(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

/** Delay before listener registration attempt `attempt`, with a fixed jitter per key. */
export function listenerRetryDelay(attempt: number, key?: string): number {
  const bases = LISTENER_RETRY_BASES_MS;
  const index = Math.min(Math.max(Math.trunc(attempt) - 1, 0), bases.length - 1);
  const base = bases[index] as number;
  if (key === undefined) return base;
  const range = Math.min(1000, Math.max(50, Math.floor(base / 2)));
  return base + (fnv1a32(key) % range);
}
