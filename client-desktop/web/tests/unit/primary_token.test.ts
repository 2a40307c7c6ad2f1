// @vitest-environment happy-dom
// The primary access token: reuse while more than the minimum lifetime is left, renewal at the
// boundary, and the reconciliation that ends a session both sides consider expired.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const client = {
  authenticated: true,
  refreshToken: 'rt' as string | null,
  getAccessToken: vi.fn(async (_resource: string) => 'fresh-token'),
  clearAccessToken: vi.fn(async () => undefined),
  clearAllTokens: vi.fn(async () => undefined),
};

vi.mock('../../src/auth/identity_client', () => ({
  primaryClient: () => client,
  readClientAuthenticated: async () => client.authenticated,
  readPrimaryRefreshToken: async () => client.refreshToken,
  clearBrowserTokens: async () => true,
  forgetModelSessionClient: () => undefined,
  waitForPaint: async () => undefined,
  armStallRecovery: () => () => undefined,
  pageControl: { reload: vi.fn() },
}));

let transport: FakeTransport;
let session: typeof import('../../src/auth/session');
let state: typeof import('../../src/auth/session_state');
const NOW = 1_800_000_000;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.setSystemTime(NOW * 1000);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  document.body.innerHTML = '<div id="app"></div>';
  client.authenticated = true;
  client.refreshToken = 'rt';
  client.getAccessToken.mockReset();
  client.getAccessToken.mockImplementation(async () => 'fresh-token');
  transport = new FakeTransport();
  transport.answers.set('get_auth_generation', { value: 2 });
  transport.answers.set('set_access_token', { value: null });
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  session = await import('../../src/auth/session');
  state = await import('../../src/auth/session_state');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('getPrimaryAccessToken', () => {
  it('reuses a token with 301 s left and commits it again; renews one with 300 s left', async () => {
    session.tokenState.primaryAccessToken = { token: 'cached', expiresAt: NOW + 301 };
    expect(await session.getPrimaryAccessToken()).toBe('cached');
    expect(client.getAccessToken).not.toHaveBeenCalled();
    expect(transport.callsOf('set_access_token').map((c) => c.args)).toEqual([
      { token: 'cached', expiresAt: NOW + 301, expectedAuthGeneration: 2 },
    ]);

    session.tokenState.primaryAccessToken = { token: 'cached', expiresAt: NOW + 300 };
    expect(await session.getPrimaryAccessToken()).toBe('fresh-token');
    expect(client.getAccessToken).toHaveBeenCalledTimes(1);
    // An opaque token is kept for 3300 s.
    expect(session.tokenState.primaryAccessToken).toEqual({ token: 'fresh-token', expiresAt: NOW + 3300 });
  });

  it('a renewal that fails for a transient reason answers the unexpired cached token; a rejected grant ends the session', async () => {
    session.tokenState.primaryAccessToken = { token: 'cached', expiresAt: NOW + 100 };
    client.getAccessToken.mockRejectedValueOnce(new Error('network down'));
    expect(await session.getPrimaryAccessToken()).toBe('cached');

    transport.answers.set('clear_expired_primary_login', { value: null });
    state.sessionState.signedIn = true;
    const generation = state.sessionState.sessionGeneration;
    client.getAccessToken.mockRejectedValueOnce({ code: 'unexpected_response_error', data: { error: 'invalid_grant' } });
    expect(await session.getPrimaryAccessToken()).toBeNull();
    expect(transport.callsOf('clear_expired_primary_login')).toHaveLength(1);
    expect(state.sessionState.signedIn).toBe(false);
    expect(state.sessionState.sessionGeneration).toBe(generation + 1);
    expect(session.tokenState.primaryAccessToken).toBeNull();
    expect(document.getElementById('toast')?.textContent).toBe('登录已过期，请重新登录');
  });

  it('a native clean-up that never answers is waited for only so long; the session still ends', async () => {
    transport.answers.set('clear_expired_primary_login', { defer: true });
    state.sessionState.signedIn = true;
    client.getAccessToken.mockRejectedValueOnce({ code: 'unexpected_response_error', data: { error: 'invalid_grant' } });
    const token = session.getPrimaryAccessToken();
    await vi.advanceTimersByTimeAsync(session.NATIVE_LOGIN_CLEANUP_TIMEOUT_MS);
    expect(await token).toBeNull();
    expect(transport.callsOf('clear_expired_primary_login')).toHaveLength(1);
    expect(state.sessionState.signedIn).toBe(false);
    expect(document.getElementById('toast')?.textContent).toBe('登录凭据需要更新，请重新登录；本机凭据清理将在登录时继续自动修复');
  });

  it('a missing refresh token while the client holds a session cleans up with its own text', async () => {
    transport.answers.set('clear_expired_primary_login', { value: null });
    client.refreshToken = '';
    expect(await session.getPrimaryAccessToken()).toBeNull();
    expect(document.getElementById('toast')?.textContent).toBe('登录凭据不完整，已自动修复，请重新登录');
  });
});

describe('reconcileAuthLifecycle', () => {
  it('ends the session when the native side says "Not authenticated" and the client holds none', async () => {
    transport.answers.set('is_authenticated', { error: 'Not authenticated - please log in first' });
    transport.answers.set('logout', { value: null });
    state.sessionState.signedIn = true;
    client.authenticated = false;
    expect(await session.reconcileAuthLifecycle('timer')).toBe(false);
    expect(state.sessionState.signedIn).toBe(false);
    expect(transport.callsOf('logout')).toHaveLength(1);
    expect(document.getElementById('toast')?.textContent).toBe('登录已过期，请重新登录');
  });

  it('native side unknown and client signed in: nothing ends, and failures hold the next run back', async () => {
    transport.answers.set('is_authenticated', { error: 'NATIVE_STORE_BUSY' });
    state.sessionState.signedIn = true;
    client.getAccessToken.mockRejectedValue(new Error('network down'));
    expect(await session.reconcileAuthLifecycle('timer')).toBe(true);
    expect(state.sessionState.signedIn).toBe(true);
    expect(session.refreshBackoff.attempt).toBe(1);
    expect(await session.reconcileAuthLifecycle('timer')).toBe(false);
    vi.setSystemTime(NOW * 1000 + 15_000);
    expect(await session.reconcileAuthLifecycle('timer')).toBe(true);
    expect(session.refreshBackoff.attempt).toBe(2);
  });
});
