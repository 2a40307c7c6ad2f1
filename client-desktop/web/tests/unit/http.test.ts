import { afterEach, describe, expect, it, vi } from 'vitest';
import { readBoundedBody, readBoundedJson } from '../../src/http/body';
import { isReachableResponse, probeReachability, reachabilityProbesInFlight } from '../../src/http/reachability';
import {
  apiRequestHeaders,
  httpErrorText,
  isIdempotentMethod,
  isReleaseCheckDue,
  isTransientApiError,
  retryDelayForStatus,
} from '../../src/http/rules';
import { sanitizeAnnouncements, sanitizeServiceEntries } from '../../src/http/sanitize';

function chunkedResponse(chunks: number[], headers: Record<string, string> = {}) {
  let cancelled = false;
  let index = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (index >= chunks.length) controller.close();
      else controller.enqueue(new Uint8Array(chunks[index++]!));
    },
    cancel() {
      cancelled = true;
    },
  });
  return { response: new Response(body, { headers }), wasCancelled: () => cancelled };
}

describe('readBoundedBody', () => {
  it('fails before reading when content-length exceeds the limit', async () => {
    const { response, wasCancelled } = chunkedResponse([10], { 'content-length': '11' });
    await expect(readBoundedBody(response, 10)).rejects.toThrow('RESPONSE_TOO_LARGE:11:10');
    await Promise.resolve();
    expect(wasCancelled()).toBe(true);
  });

  it('accepts exactly maxBytes and joins the chunks', async () => {
    const { response } = chunkedResponse([4, 3, 3]);
    expect((await readBoundedBody(response, 10)).byteLength).toBe(10);
  });

  it('fails on a running total above the limit and cancels the reader', async () => {
    const { response, wasCancelled } = chunkedResponse([6, 6]);
    await expect(readBoundedBody(response, 10)).rejects.toThrow('RESPONSE_TOO_LARGE:12:10');
    expect(wasCancelled()).toBe(true);
  });

  it('4097 small chunks fail as fragmented', async () => {
    const { response } = chunkedResponse(Array.from({ length: 4097 }, () => 1));
    await expect(readBoundedBody(response, 1_000_000)).rejects.toThrow('RESPONSE_TOO_FRAGMENTED:4097:4096');
  });

  it('empty bodies, JSON and argument checks', async () => {
    expect((await readBoundedBody(new Response(null), 0)).byteLength).toBe(0);
    expect(await readBoundedJson(new Response('{"a":[1]}'), 100)).toEqual({ a: [1] });
    await expect(readBoundedBody(new Response('x'), -1)).rejects.toThrow('maxBytes must be a non-negative safe integer');
    await expect(readBoundedBody(new Response('x'), 1.5)).rejects.toThrow(RangeError);
  });
});

describe('request rules', () => {
  it('headers: JSON content type when absent and the bearer token always', () => {
    const headers = apiRequestHeaders({ 'content-type': 'text/plain', Authorization: 'Basic x' }, 'tok');
    expect(headers.get('Content-Type')).toBe('text/plain');
    expect(headers.get('Authorization')).toBe('Bearer tok');
    expect(apiRequestHeaders(undefined, 't').get('Content-Type')).toBe('application/json');
  });

  it.each([
    [undefined, true],
    [' get ', true],
    ['head', true],
    ['OPTIONS', true],
    ['POST', false],
    ['DELETE', false],
  ])('method %s idempotent: %s', (method, expected) => {
    expect(isIdempotentMethod(method)).toBe(expected);
  });

  const now = Date.parse('2026-01-05T09:00:00Z');
  it.each([
    [503, '1', 0, 1000],
    [503, '3', 0, null],
    [503, '0', 42, 142],
    [503, null, 7, 507],
    [503, 'garbage', 7, 507],
    [503, 'Mon, 05 Jan 2026 09:00:01 GMT', 0, 1000],
    [429, 'Mon, 05 Jan 2026 08:00:00 GMT', 5, 105],
    [500, '', 900, 999],
    [404, '1', 0, null],
    [401, null, 0, null],
  ])('retryDelayForStatus(%s, %s, jitter %s) = %s', (status, header, jitter, expected) => {
    expect(retryDelayForStatus(status, header, now, jitter)).toBe(expected);
  });

  const named = (name: string, message: string) => Object.assign(new Error(message), { name });
  it.each([
    [named('TypeError', 'Failed to fetch'), true],
    [named('AbortError', 'x'), true],
    [named('SyntaxError', 'Unexpected token'), false],
    [new Error('AUTH_EXPIRED'), false],
    [new Error('network stream aborted: AUTH_OPERATION_STALE'), false],
    [new Error('RESPONSE_TOO_LARGE:5:4'), false],
    [named('TypeError', 'Invalid URL'), false],
    [new Error('connection reset'), true],
    [new Error('request timed out'), true],
    [new Error('HTTP 400: bad'), false],
  ])('isTransientApiError(%s) = %s', (error, expected) => {
    expect(isTransientApiError(error)).toBe(expected);
  });

  it.each([
    [502, '', true, 'HTTP 502: response body unavailable'],
    [404, '  not here ', false, 'HTTP 404: not here'],
    [1000, '', false, 'HTTP error'],
    [99.5, 'x', false, 'HTTP error: x'],
    [204, '', false, 'HTTP 204'],
  ])('httpErrorText(%s)', (status, body, failed, expected) => {
    expect(httpErrorText(status, body, failed)).toBe(expected);
  });

  const minute = 60_000;
  const t = 100 * minute;
  it.each([
    ['success 14 minutes ago, no later attempt', false, t, t - 14 * minute, t - 14 * minute, false],
    ['success 15 minutes ago', false, t, t - 15 * minute, t - 15 * minute, true],
    ['failed attempt 61 s ago after an older success', false, t, t - 61_000, t - 20 * minute, true],
    ['failed attempt 59 s ago', false, t, t - 59_000, 0, false],
    ['forced', true, t, t, t, true],
    ['reference in the future', false, t, t + 1, t + 1, true],
    ['never checked', false, t, 0, 0, true],
  ])('isReleaseCheckDue: %s', (_name, force, nowMs, attempt, success, expected) => {
    expect(isReleaseCheckDue(force, nowMs, attempt, success)).toBe(expected);
  });
});

describe('reachability', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [200, 'basic', false, true],
    [404, 'basic', false, true],
    [503, 'basic', false, true],
    [302, 'basic', false, false],
    [0, 'opaqueredirect', false, false],
    [200, 'basic', true, false],
    [407, 'basic', false, false],
    [511, 'basic', false, false],
  ])('status %s type %s redirected %s → %s', (status, type, redirected, expected) => {
    expect(isReachableResponse({ status, type: type as ResponseType, redirected })).toBe(expected);
  });

  it('answers false for bad addresses, time-outs and a third probe; hung fetches keep their slots', async () => {
    vi.useFakeTimers();
    const fetches: RequestInit[] = [];
    const hang: typeof fetch = (_input, init) => {
      fetches.push(init!);
      return new Promise(() => undefined);
    };
    expect(await probeReachability('not a url', 100, hang)).toBe(false);
    expect(await probeReachability('ftp://h/', 100, hang)).toBe(false);
    const first = probeReachability('https://h/health', 100, hang);
    const second = probeReachability('https://h/health', 100, hang);
    const exhausted = vi.fn(() => {
      throw new Error('ignored');
    });
    expect(await probeReachability('https://h/health', 100, hang, exhausted)).toBe(false);
    expect(exhausted).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(await first).toBe(false);
    expect(await second).toBe(false);
    expect(fetches[0]).toMatchObject({ method: 'GET', cache: 'no-store', credentials: 'omit', redirect: 'manual' });
    expect(fetches[0]!.signal!.reason).toBe('NETWORK_REACHABILITY_TIMEOUT');
    expect(reachabilityProbesInFlight()).toBe(2);
  });
});

describe('list sanitisers', () => {
  const announcement = (id: string, extra: object = {}) => ({ id, title: 't', body: 'b', ...extra });

  it('keeps the first 100 valid announcements, skipping bad ids and duplicates', () => {
    const list = [
      announcement('has space'),
      announcement('a1', { level: ' warn ', read_at: null }),
      announcement('a1'),
      'not an object',
      announcement('a2', { title: '  ' }),
      ...Array.from({ length: 150 }, (_, i) => announcement(`n${i}`, { read_at: 5 })),
    ];
    const result = sanitizeAnnouncements(list)!;
    expect(result).toHaveLength(100);
    expect(result[0]).toEqual({ id: 'a1', title: 't', body: 'b', level: 'warn', published_at: '', read_at: null });
    expect(result[1]).toMatchObject({ id: 'n0', level: 'info', read_at: null });
    expect(sanitizeAnnouncements({})).toBeNull();
  });

  it('service entries: port range, tag limits, flags exactly true and field order', () => {
    const [entry] = sanitizeServiceEntries([
      {
        id: 'svc',
        name: ' Wiki ',
        intercept_port: 70000,
        tags: ['a', 2, 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'],
        web_capable: 'true',
        authorized: true,
        icon_url: 'x'.repeat(2049),
      },
    ])!;
    expect(Object.keys(entry!)).toEqual([
      'id', 'name', 'intercept_host', 'intercept_port', 'web_capable', 'icon_url', 'icon_key',
      'description', 'tags', 'action_url', 'fallback_url', 'authorized',
    ]);
    expect(entry).toMatchObject({ name: 'Wiki', intercept_port: null, web_capable: false, authorized: true, icon_url: null });
    expect(entry!.tags).toEqual(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']);
    expect(sanitizeServiceEntries([{ id: 'a\u0001', name: 'n' }, { id: 'b', name: 'n', tags: 'x' }])).toEqual([
      expect.objectContaining({ id: 'b', tags: [] }),
    ]);
    expect(sanitizeServiceEntries(Array.from({ length: 250 }, (_, i) => ({ id: `s${i}`, name: 'n' })))).toHaveLength(200);
    expect(sanitizeServiceEntries(null)).toBeNull();
  });
});
