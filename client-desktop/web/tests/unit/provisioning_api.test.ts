// @vitest-environment happy-dom
// The provisioning API client: Retry-After handling, repeats only of idempotent requests, the
// token renewal after a 401 and the sign-in expiry when it stays 401.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const tokens = { get: vi.fn(async (_options?: unknown) => 'token-1' as string | null) };
const expireSession = vi.fn(async (_text?: string) => undefined);

vi.mock('../../src/auth/session', () => ({
  getPrimaryAccessToken: (options?: unknown) => tokens.get(options),
  expireSession: (text?: string) => expireSession(text),
}));
vi.mock('../../src/auth/identity_client', () => ({
  waitForPaint: async () => undefined,
  pageControl: { reload: vi.fn() },
}));

type Reply = { status: number; body?: string; headers?: Record<string, string> };
let replies: Reply[];
let requests: Array<{ url: string; method: string; auth: string | null; at: number }>;
let api: typeof import('../../src/api/provisioning');

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.spyOn(Math, 'random').mockReturnValue(0);
  replies = [];
  requests = [];
  tokens.get.mockReset();
  tokens.get.mockImplementation(async (options?: unknown) => ((options as { force?: boolean })?.force ? 'token-2' : 'token-1'));
  expireSession.mockClear();
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    requests.push({ url, method: String(init.method), auth: new Headers(init.headers).get('Authorization'), at: Date.now() });
    const reply = replies.shift() ?? { status: 500 };
    return new Response(reply.status === 204 ? null : (reply.body ?? ''), { status: reply.status, headers: reply.headers });
  });
  const transport = new FakeTransport();
  transport.answers.set('get_app_settings', { value: { provision_api_url: 'https://api.example/' } });
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  const state = await import('../../src/auth/session_state');
  state.sessionState.signedIn = true;
  api = await import('../../src/api/provisioning');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function settle<T>(promise: Promise<T>): Promise<{ value?: T; error?: string }> {
  const outcome = promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error: error instanceof Error ? error.message : String(error) }),
  );
  await vi.runAllTimersAsync();
  return outcome;
}

describe('provisioningApiRequest', () => {
  it('repeats a GET answered 503 with Retry-After 1 after 1000 ms; Retry-After 5 is final', async () => {
    replies = [{ status: 503, headers: { 'Retry-After': '1' } }, { status: 200, body: '[1]' }];
    const start = Date.now();
    expect(await settle(api.provisioningApiRequest('/api/v1/announcements'))).toEqual({ value: [1] });
    expect(requests.map((r) => r.at - start)).toEqual([0, 1000]);
    expect(requests[0]).toMatchObject({ url: 'https://api.example/api/v1/announcements', method: 'GET', auth: 'Bearer token-1' });

    requests = [];
    replies = [{ status: 503, body: 'busy', headers: { 'Retry-After': '5' } }];
    expect(await settle(api.provisioningApiRequest('/x'))).toEqual({ error: 'HTTP 503: busy' });
    expect(requests).toHaveLength(1);
  });

  it('repeats a GET answered 503 without Retry-After once; never a POST', async () => {
    replies = [{ status: 503 }, { status: 204 }];
    expect(await settle(api.provisioningApiRequest('/x'))).toEqual({ value: undefined });
    expect(requests).toHaveLength(2);
    requests = [];
    replies = [{ status: 503 }];
    expect(await settle(api.provisioningApiRequest('/x', { method: 'post', body: '{}' }))).toEqual({ error: 'HTTP 503' });
    expect(requests.map((r) => r.method)).toEqual(['POST']);
  });

  it('renews the token once after a GET answered 401; a second 401 ends the sign-in', async () => {
    replies = [{ status: 401 }, { status: 200, body: '{"ok":true}' }];
    expect(await settle(api.provisioningApiRequest('/x'))).toEqual({ value: { ok: true } });
    expect(requests.map((r) => r.auth)).toEqual(['Bearer token-1', 'Bearer token-2']);
    expect(expireSession).not.toHaveBeenCalled();

    requests = [];
    replies = [{ status: 401 }, { status: 401 }];
    expect(await settle(api.provisioningApiRequest('/x'))).toEqual({ error: 'AUTH_EXPIRED' });
    expect(requests).toHaveLength(2);
    expect(expireSession).toHaveBeenCalledWith('登录状态已失效，请重新登录');
  });

  it('a POST answered 401 ends the sign-in without a token renewal', async () => {
    replies = [{ status: 401 }];
    expect(await settle(api.provisioningApiRequest('/x', { method: 'POST' }))).toEqual({ error: 'AUTH_EXPIRED' });
    expect(tokens.get).toHaveBeenCalledTimes(1);
    expect(expireSession).toHaveBeenCalledTimes(1);
  });

  it('a success body above 4 MiB fails and is not repeated', async () => {
    replies = [{ status: 200, body: 'x'.repeat(4 * 1024 * 1024 + 1) }];
    const outcome = await settle(api.provisioningApiRequest('/x'));
    expect(outcome.error).toMatch(/^RESPONSE_TOO_LARGE/);
    expect(requests).toHaveLength(1);
  });
});
