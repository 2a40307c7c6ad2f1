// @vitest-environment happy-dom
// Session rules of the interface: classification, failure tests, token expiry, the refresh
// back-off, start-up recovery planning, the sign-in checks, native token storage and commits.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  classifyLifecycle,
  classifySession,
  isAuthExpiredError,
  isDamagedPrimaryLoginError,
  isRejectedGrantError,
  RefreshBackoff,
  tokenExpiry,
} from '../../src/auth/session_state';
import { planStartupRecovery } from '../../src/auth/startup_recovery';
import { PrimaryLoginStorageAdapter, type ClientStorage, type PrimaryLoginRequest } from '../../src/auth/token_storage';
import { authorizationMatchesSession, callbackMatchesSession, callbackPortOf } from '../../src/auth/callback_checks';
import { FakeTransport } from './support/fake_transport';
import { jwt } from './support/jwt';


describe('session classification and failure tests', () => {
  it('classifies the start-up and lifecycle answers', () => {
    expect(classifySession(true, false, false)).toBe('ready');
    expect(classifySession(false, true, 'unknown')).toBe('ready');
    expect(classifySession(false, 'unknown', true)).toBe('temporarily-unavailable');
    expect(classifySession(false, false, false)).toBe('expired');
    expect(classifySession(false, false, 'unknown')).toBe('temporarily-unavailable');
    expect(classifyLifecycle('unknown', true)).toBe('ready');
    expect(classifyLifecycle(false, false)).toBe('expired');
    expect(classifyLifecycle(false, 'unknown')).toBe('unknown');
  });

  it.each([
    ['AUTH_EXPIRED: token', true],
    ['Not authenticated - please log in first', true],
    ['登录状态已经失效', true],
    [' 401 ', true],
    ['HTTP status 401', true],
    ['status=4011', false],
    ['port 401 busy', false],
  ])('isAuthExpiredError(%j) is %s', (text, expected) => {
    expect(isAuthExpiredError(new Error(text))).toBe(expected);
  });

  it('recognises a rejected grant by code, data or cause, and a damaged login record by its texts', () => {
    expect(isRejectedGrantError({ code: 'invalid_grant' })).toBe(true);
    expect(isRejectedGrantError({ code: 'unexpected_response_error', data: { error: 'invalid_grant' } })).toBe(true);
    expect(isRejectedGrantError({ cause: { code: 'login_required' } })).toBe(true);
    expect(isRejectedGrantError({ data: { error: 'temporarily_unavailable' } })).toBe(false);
    expect(isRejectedGrantError('invalid_grant')).toBe(false);
    expect(isDamagedPrimaryLoginError(new Error('PRIMARY_LOGIN_RECORD_INVALID'))).toBe(true);
    expect(isDamagedPrimaryLoginError('read failed: DPAPI unprotect failed: bad data')).toBe(true);
    expect(isDamagedPrimaryLoginError('PRIMARY_LOGIN_READ_FAILED')).toBe(false);
  });

  it('takes the expiry from the exp claim, else keeps the token for 3300 s', () => {
    expect(tokenExpiry(jwt({ exp: 2_000_000_000 }), 1_000)).toBe(2_000_000_000);
    expect(tokenExpiry(jwt({ sub: 'a' }), 1_000)).toBe(4_300);
    expect(tokenExpiry(jwt({ exp: 0 }), 1_000)).toBe(4_300);
    expect(tokenExpiry('opaque-token', 1_000)).toBe(4_300);
  });
});

describe('RefreshBackoff', () => {
  it('holds runs back 15 s, 30 s and 60 s after consecutive failures and resets when the clock goes back', () => {
    let now = 1_000_000;
    const backoff = new RefreshBackoff(() => now);
    for (const delay of [15_000, 30_000, 60_000]) {
      backoff.recordFailure();
      now += delay - 1;
      expect(backoff.mayRun()).toBe(false);
      now += 1;
      expect(backoff.mayRun()).toBe(true);
    }
    backoff.recordFailure();
    now -= 3_600_000;
    expect(backoff.mayRun()).toBe(true);
    expect(backoff.attempt).toBe(0);
  });
});

describe('planStartupRecovery', () => {
  const failure = new Error('POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE');

  it('plans two reloads per five minutes, then none', () => {
    const first = planStartupRecovery(failure, null, 10_000, 0.2);
    expect(first).toEqual({ delayMs: 1_600, state: { attempts: 1, windowStartedAt: 10_000 } });
    const second = planStartupRecovery(failure, JSON.stringify(first!.state), 12_000, 0.999);
    expect(second).toEqual({ delayMs: 5_499, state: { attempts: 2, windowStartedAt: 10_000 } });
    expect(planStartupRecovery(failure, JSON.stringify(second!.state), 20_000, 0)).toBeNull();
    // A new window after five minutes.
    expect(planStartupRecovery(failure, JSON.stringify(second!.state), 310_000, 0)?.state).toEqual({
      attempts: 1,
      windowStartedAt: 310_000,
    });
  });

  it('treats an oversized or out-of-range record as absent and carries attempts over a clock set back', () => {
    const oversized = JSON.stringify({ attempts: 2, windowStartedAt: 1, pad: 'x'.repeat(300) });
    expect(planStartupRecovery(failure, oversized, 5_000, 0)?.state.attempts).toBe(1);
    expect(planStartupRecovery(failure, '{"attempts":-1,"windowStartedAt":1}', 5_000, 0)?.state.attempts).toBe(1);
    expect(planStartupRecovery(failure, '{"attempts":1,"windowStartedAt":90000}', 5_000, Number.NaN)).toEqual({
      delayMs: 5_000,
      state: { attempts: 2, windowStartedAt: 5_000 },
    });
    expect(planStartupRecovery(new Error('OTHER'), null, 5_000, 0)).toBeNull();
  });
});

describe('sign-in checks', () => {
  const state = 'abcdefghijklmnop';
  const session = (fields: object) => JSON.stringify({ codeVerifier: 'v', ...fields });
  const redirect = 'http://localhost:19824/callback';

  it('reads the callback port only from loopback /callback addresses', () => {
    expect(callbackPortOf('http://localhost:19824/callback?code=x')).toBe(19824);
    expect(callbackPortOf('http://[::1]:19823/callback')).toBe(19823);
    expect(callbackPortOf('https://localhost:19824/callback')).toBeNull();
    expect(callbackPortOf('http://example.com:19824/callback')).toBeNull();
    expect(callbackPortOf('http://localhost:19824/other')).toBeNull();
    expect(callbackPortOf('http://localhost/callback')).toBeNull();
  });

  it.each([
    ['matching state', session({ state, redirectUri: redirect }), `${redirect}?code=c&state=${state}`, true],
    ['other state', session({ state, redirectUri: redirect }), `${redirect}?code=c&state=${state}x`, false],
    ['state of 15 characters', session({ state: state.slice(1), redirectUri: redirect }), `${redirect}?state=${state.slice(1)}`, false],
    ['redirect URI with a query', session({ state, redirectUri: `${redirect}?x=1` }), `${redirect}?state=${state}`, false],
    ['redirect URI with a fragment', session({ state, redirectUri: `${redirect}#f` }), `${redirect}?state=${state}`, false],
    ['other port', session({ state, redirectUri: redirect }), `http://localhost:19825/callback?state=${state}`, false],
    ['unparsable session', '{', `${redirect}?state=${state}`, false],
  ])('callback check: %s', (_name, stored, url, expected) => {
    expect(callbackMatchesSession(url, 19824, stored)).toBe(expected);
  });

  it('accepts an authorisation URL only with the session state and the serialised redirect URI', () => {
    const stored = session({ state, redirectUri: redirect });
    const url = (params: Record<string, string>) => `https://idp.example/oidc/auth?${new URLSearchParams(params)}`;
    expect(authorizationMatchesSession(url({ redirect_uri: redirect, state }), redirect, stored)).toBe(true);
    expect(authorizationMatchesSession(url({ redirect_uri: redirect, state: 'x'.repeat(16) }), redirect, stored)).toBe(false);
    expect(authorizationMatchesSession(url({ redirect_uri: 'http://localhost:1/callback', state }), redirect, stored)).toBe(false);
    expect(authorizationMatchesSession(`javascript:alert(1)?redirect_uri=${redirect}&state=${state}`, redirect, stored)).toBe(false);
  });
});

class MapStorage implements ClientStorage {
  values = new Map<string, string>();
  async getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  async setItem(key: string, value: string | null) {
    if (value === null) this.values.delete(key);
    else this.values.set(key, value);
  }
  async removeItem(key: string) {
    this.values.delete(key);
  }
}

describe('PrimaryLoginStorageAdapter', () => {
  function nativeRecord() {
    const requests: PrimaryLoginRequest[] = [];
    let record: { idToken: string | null; refreshToken: string | null } | null = null;
    const call = async (request: PrimaryLoginRequest) => {
      requests.push(request);
      if (request.operation === 'read') return record;
      if (request.operation === 'import') record = { ...request.tokens };
      if (request.operation === 'set') record = { idToken: null, refreshToken: null, ...record, [request.key]: request.value };
      if (request.operation === 'remove' && record) record = { ...record, [request.key]: null };
      return null;
    };
    return { requests, call, get record() { return record; } };
  }

  it('imports the tokens an older build left in browser storage once, then removes them there', async () => {
    const legacy = new MapStorage();
    legacy.values.set('idToken', 'id-1').set('refreshToken', 'rt-1').set('accessToken', '{"k":1}');
    const native = nativeRecord();
    const turns: Array<() => void> = [];
    const adapter = new PrimaryLoginStorageAdapter(legacy, () => native.call, (task) => turns.push(task));
    expect(await adapter.getItem('idToken')).toBe('id-1');
    expect(await adapter.getItem('refreshToken')).toBe('rt-1');
    expect(native.requests.map((r) => r.operation)).toEqual(['read', 'import', 'read', 'read']);
    expect(native.record).toEqual({ idToken: 'id-1', refreshToken: 'rt-1' });
    expect(legacy.values.size).toBe(3);
    turns.forEach((task) => task());
    await Promise.resolve();
    expect(legacy.values.size).toBe(0);
    // The access-token cache never reaches browser storage.
    await adapter.setItem('accessToken', '{"token":"at"}');
    expect(await adapter.getItem('accessToken')).toBe('{"token":"at"}');
    expect(legacy.values.size).toBe(0);
  });

  it('a remove before any get marks the adapter migrated without importing', async () => {
    const legacy = new MapStorage();
    legacy.values.set('idToken', 'id-1').set('refreshToken', 'rt-1');
    const native = nativeRecord();
    const adapter = new PrimaryLoginStorageAdapter(legacy, () => native.call, (task) => task());
    await adapter.removeItem('refreshToken');
    await adapter.getItem('idToken');
    expect(native.requests.map((r) => r.operation)).toEqual(['remove', 'read']);
    await Promise.resolve();
    expect(legacy.values.size).toBe(0);
  });

  it('runs token calls one after another; a failed call does not stop the next', async () => {
    const legacy = new MapStorage();
    const order: string[] = [];
    let releaseFirst!: () => void;
    const first = new Promise<void>((resolve) => (releaseFirst = resolve));
    let calls = 0;
    const call = async (request: PrimaryLoginRequest) => {
      calls += 1;
      order.push(`${request.operation}:${'key' in request ? request.key : ''}`);
      if (calls === 1) {
        await first;
        throw new Error('PRIMARY_LOGIN_COMMIT_FAILED');
      }
      return request.operation === 'read' ? { idToken: 'x', refreshToken: null } : null;
    };
    const adapter = new PrimaryLoginStorageAdapter(legacy, () => call, () => undefined);
    adapter.migrated = true;
    const a = adapter.setItem('idToken', 'a').catch((error: Error) => error.message);
    const b = adapter.getItem('idToken');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(order).toEqual(['set:idToken']);
    releaseFirst();
    expect(await a).toBe('PRIMARY_LOGIN_COMMIT_FAILED');
    expect(await b).toBe('x');
  });
});

describe('token commits', () => {
  let transport: FakeTransport;
  let commits: typeof import('../../src/auth/token_commits');

  beforeEach(async () => {
    vi.resetModules();
    vi.useFakeTimers();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    transport = new FakeTransport();
    const bridge = await import('../../src/bridge/native_bridge');
    bridge.setNativeBridge(new bridge.NativeBridge(transport));
    commits = await import('../../src/auth/token_commits');
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const outcome = (promise: Promise<unknown>) =>
    promise.then(
      () => 'ok',
      (error: Error) => error.message,
    );

  it('a set_access_token reply lost after a durable commit is confirmed by matching evidence', async () => {
    transport.answers.set('set_access_token', { defer: true });
    const digest = await commits.tokenDigest('tok-1');
    expect(digest).toMatch(/^[0-9a-f]{64}$/);
    transport.answers.set('get_access_token_commit_evidence', { value: { auth_generation: 3, expires_at: 2000, token_sha256: digest } });
    const result = outcome(commits.commitAccessTokenToNative('tok-1', 2000, 3));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await result).toBe('ok');
    // Other values or no evidence at all: the time-out stands.
    transport.answers.set('get_access_token_commit_evidence', { value: { auth_generation: 4, expires_at: 2000, token_sha256: digest } });
    const other = outcome(commits.commitAccessTokenToNative('tok-1', 2000, 3));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await other).toBe('ACCESS_TOKEN_COMMIT_TIMEOUT');
  });

  it('joins identical commits and starts the next one only after a timed-out call itself answered', async () => {
    transport.answers.set('set_access_token', { defer: true });
    transport.answers.set('get_access_token_commit_evidence', { value: null });
    const a = outcome(commits.commitAccessTokenToNative('tok-1', 2000, 3));
    const joined = outcome(commits.commitAccessTokenToNative('tok-1', 2000, 3));
    const next = outcome(commits.commitAccessTokenToNative('tok-2', 2000, 3));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await a).toBe('ACCESS_TOKEN_COMMIT_TIMEOUT');
    expect(await joined).toBe('ACCESS_TOKEN_COMMIT_TIMEOUT');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(transport.callsOf('set_access_token')).toHaveLength(1);
    transport.answers.set('set_access_token', { value: null });
    transport.reply(transport.deferred[0]!.id, { value: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(await next).toBe('ok');
    expect(transport.callsOf('set_access_token').map((c) => c.args.token)).toEqual(['tok-1', 'tok-2']);
  });

  it('a model commit with a model session is never confirmed by evidence', async () => {
    transport.answers.set('set_llm_access_token', { defer: true });
    transport.answers.set('get_llm_access_token_commit_evidence', { value: { auth_generation: 1, expires_at: 9, token_sha256: '' } });
    const result = outcome(commits.commitModelTokenToNative('m', 9, 1, { idToken: 'i', refreshToken: 'r' }));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await result).toBe('LLM_TOKEN_COMMIT_TIMEOUT');
    expect(transport.callsOf('get_llm_access_token_commit_evidence')).toHaveLength(0);
  });
});
