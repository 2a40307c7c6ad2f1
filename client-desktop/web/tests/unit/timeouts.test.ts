import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  abortableSleep,
  boundedRetry,
  confirmOnTimeout,
  downloadProgressLabel,
  fnv1a32,
  listenerRetryDelay,
  mapWithConcurrency,
  withAbortTimeout,
  withTimeout,
  withTimeoutOrNull,
} from '../../src/core/timeouts';

const never = <T>() => new Promise<T>(() => undefined);
const later = <T>(ms: number, value: T, fail = false) =>
  new Promise<T>((resolve, reject) => setTimeout(() => (fail ? reject(value) : resolve(value)), ms));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('withTimeout', () => {
  it.each([
    ['resolves in time', () => later(50, 'v'), { value: 'v' }],
    ['rejects in time', () => later(50, new Error('BOOM'), true), { error: 'BOOM' }],
    ['times out', () => never(), { error: 'X_TIMEOUT' }],
    ['rejects after the time-out: only the code is seen', () => later(150, new Error('LATE'), true), { error: 'X_TIMEOUT' }],
  ])('%s', async (_name, makePromise, expected) => {
    const outcome = withTimeout(makePromise() as Promise<unknown>, 100, 'X_TIMEOUT').then(
      (value) => ({ value }),
      (error: Error) => ({ error: error.message }),
    );
    await vi.advanceTimersByTimeAsync(200);
    expect(await outcome).toEqual(expected);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('withTimeoutOrNull degrades failures and silence to null', async () => {
    const results = Promise.all([
      withTimeoutOrNull(later(10, 1), 100),
      withTimeoutOrNull(later(10, 'x', true), 100),
      withTimeoutOrNull(never(), 100),
    ]);
    await vi.advanceTimersByTimeAsync(100);
    expect(await results).toEqual([1, null, null]);
  });
});

describe('withAbortTimeout', () => {
  it('its own timer aborts the controller with the code and fails with the code', async () => {
    const controller = new AbortController();
    const outcome = withAbortTimeout(never(), controller, 100, 'API_REQUEST_TIMEOUT').catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(100);
    expect(await outcome).toBe('API_REQUEST_TIMEOUT');
    expect(controller.signal.aborted).toBe(true);
    expect(controller.signal.reason).toBe('API_REQUEST_TIMEOUT');
  });

  it('an abort by the caller fails with the code and _ABORTED, before or during the wait', async () => {
    const during = new AbortController();
    const outcome = withAbortTimeout(never(), during, 100, 'API_REQUEST_TIMEOUT').catch((e: Error) => e.message);
    during.abort();
    expect(await outcome).toBe('API_REQUEST_TIMEOUT_ABORTED');
    const before = new AbortController();
    before.abort();
    await expect(withAbortTimeout(never(), before, 100, 'C')).rejects.toThrow('C_ABORTED');
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([0, -1, Number.NaN, Number.POSITIVE_INFINITY])('refuses time-out %s', (ms) => {
    expect(() => withAbortTimeout(never(), new AbortController(), ms, 'C')).toThrow(
      'timeoutMs must be a positive finite number',
    );
  });
});

describe('confirmOnTimeout', () => {
  const step = (promise: Promise<string>) => () => withTimeout(promise, 100, 'STEP_TIMEOUT');
  const own = (e: unknown) => (e as Error).message === 'STEP_TIMEOUT';

  it.each([
    ['success passes the value', () => later(10, 'ok'), true, { value: 'ok' }, 0],
    ['own time-out confirmed counts as success without value', () => never<string>(), true, { value: undefined }, 1],
    ['own time-out not confirmed rethrows it', () => never<string>(), false, { error: 'STEP_TIMEOUT' }, 1],
    ['other failure is rethrown without confirming', () => later(10, new Error('OTHER'), true), true, { error: 'OTHER' }, 0],
    ['own time-out whose re-read fails rethrows the time-out', () => never<string>(), 'fails', { error: 'STEP_TIMEOUT' }, 1],
  ])('%s', async (_name, makePromise, confirmed, expected, confirmCalls) => {
    const confirm = vi.fn(async (): Promise<boolean> => {
      if (confirmed === 'fails') throw new Error('VPN_STATE_PROBE_TIMEOUT');
      return confirmed === true;
    });
    const outcome = confirmOnTimeout(null, step(makePromise() as Promise<string>), own, confirm).then(
      (value) => ({ value }),
      (error: Error) => ({ error: error.message }),
    );
    await vi.advanceTimersByTimeAsync(100);
    expect(await outcome).toEqual(expected);
    expect(confirm).toHaveBeenCalledTimes(confirmCalls);
  });
});

describe('abortableSleep and mapWithConcurrency', () => {
  it('sleep resolves after the delay and rejects with AbortError on abort', async () => {
    const done = vi.fn();
    void abortableSleep(50).then(done);
    await vi.advanceTimersByTimeAsync(49);
    expect(done).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toHaveBeenCalled();
    const controller = new AbortController();
    const aborted = abortableSleep(1000, controller.signal).catch((e: Error) => [e.name, e.message]);
    controller.abort();
    expect(await aborted).toEqual(['AbortError', 'Operation aborted']);
    controller.abort();
    await expect(abortableSleep(1, controller.signal)).rejects.toMatchObject({ name: 'AbortError' });
  });

  it('keeps input order, limits concurrency and never rejects for an item', async () => {
    let active = 0;
    let peak = 0;
    const results = mapWithConcurrency([30, 10, 20, 5, 1], 2, async (ms, index) => {
      active += 1;
      peak = Math.max(peak, active);
      await later(ms, null);
      active -= 1;
      if (index === 2) throw new Error('bad');
      return ms * 2;
    });
    await vi.advanceTimersByTimeAsync(100);
    expect(await results).toEqual([
      { status: 'fulfilled', value: 60 },
      { status: 'fulfilled', value: 20 },
      { status: 'rejected', reason: new Error('bad') },
      { status: 'fulfilled', value: 10 },
      { status: 'fulfilled', value: 2 },
    ]);
    expect(peak).toBe(2);
    expect(await mapWithConcurrency([], 3, async () => 1)).toEqual([]);
    await expect(mapWithConcurrency([1], 0, async () => 1)).rejects.toThrow('concurrency must be a positive safe integer');
  });
});

describe('boundedRetry', () => {
  it('retries three times with 750 and 1500 ms between attempts', async () => {
    const attempts: number[] = [];
    const retries: number[] = [];
    const result = boundedRetry(
      async (n) => {
        attempts.push(Date.now());
        return n === 3 ? 'third' : null;
      },
      () => true,
      (n) => retries.push(n),
    );
    await vi.advanceTimersByTimeAsync(3000);
    expect(await result).toBe('third');
    expect(retries).toEqual([1, 2]);
    expect(attempts[1]! - attempts[0]!).toBe(750);
    expect(attempts[2]! - attempts[1]!).toBe(1500);
  });

  it('answers null after three failures, and stops as soon as it is no longer current', async () => {
    const failing = boundedRetry(async () => { throw new Error('x'); }, () => true, () => undefined);
    await vi.advanceTimersByTimeAsync(3000);
    expect(await failing).toBeNull();

    let current = true;
    const attempt = vi.fn(async () => null);
    const stopped = boundedRetry(attempt, () => current, () => undefined);
    await vi.advanceTimersByTimeAsync(300);
    current = false;
    await vi.advanceTimersByTimeAsync(100);
    expect(await stopped).toBeNull();
    expect(attempt).toHaveBeenCalledTimes(1);
  });

  it('a changed key ends the wait early', async () => {
    let key = 1;
    const attempts: number[] = [];
    const result = boundedRetry(
      async () => {
        attempts.push(Date.now());
        if (attempts.length === 1) setTimeout(() => (key = 2), 150);
        return attempts.length === 2 ? 'ok' : null;
      },
      () => true,
      () => undefined,
      undefined,
      () => key,
    );
    await vi.advanceTimersByTimeAsync(1000);
    expect(await result).toBe('ok');
    expect(attempts[1]! - attempts[0]!).toBe(200);
  });
});

describe('labels and delays', () => {
  it.each([
    [0, 10, undefined, 10, '下载中'],
    [-5, Number.NaN, 100, 0, '下载 0%'],
    [40, 10, 100, 50, '下载 50%'],
    [90, 30, 100, 120, '下载 100%'],
    [0, 1, 0, 1, '下载中'],
    [Number.MAX_SAFE_INTEGER, 10, 1, Number.MAX_SAFE_INTEGER, '下载 100%'],
  ])('downloadProgressLabel(%s, %s, %s)', (downloaded, chunk, total, expectedTotal, label) => {
    expect(downloadProgressLabel(downloaded, chunk, total)).toEqual({ downloaded: expectedTotal, label });
  });

  it('listenerRetryDelay follows the base list with a fixed jitter per key', () => {
    expect([1, 2, 3, 4, 5, 6].map((n) => listenerRetryDelay(n))).toEqual([250, 1000, 3000, 10000, 30000, 30000]);
    const delay = listenerRetryDelay(7, 'vpn://state');
    expect(delay).toBeGreaterThanOrEqual(30000);
    expect(delay).toBeLessThan(31000);
    expect(delay).toBe(30000 + (fnv1a32('vpn://state') % 1000));
    expect(listenerRetryDelay(1, 'a') - 250).toBeLessThan(125);
    expect(fnv1a32('')).toBe(2166136261);
    expect(fnv1a32('a')).toBe(0xe40c292c);
  });
});
