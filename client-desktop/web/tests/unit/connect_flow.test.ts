// @vitest-environment happy-dom
// The connect flow: failure classification, progress text, the retry window, the forced token
// refresh after an expired sign-in, cancellation by a disconnect and the confirmed disconnect.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const client = { authenticated: true };
const tokens = { next: 'token' as string | null, forced: 0 };

vi.mock('../../src/auth/identity_client', () => ({
  readClientAuthenticated: async () => client.authenticated,
}));
vi.mock('../../src/auth/session', () => ({
  getPrimaryAccessToken: async (options: { force?: boolean } = {}) => {
    if (options.force) tokens.forced += 1;
    return tokens.next;
  },
}));

let transport: FakeTransport;
let flow: typeof import('../../src/connection/connect_flow');
let rules: typeof import('../../src/connection/connect_rules');
let state: typeof import('../../src/connection/state');

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  document.body.innerHTML = '';
  tokens.next = 'token';
  tokens.forced = 0;
  transport = new FakeTransport();
  transport.answers.set('get_auth_generation', { value: 3 });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  flow = await import('../../src/connection/connect_flow');
  rules = await import('../../src/connection/connect_rules');
  state = await import('../../src/connection/state');
  flow.connectRandom.next = () => 0;
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const outcome = (promise: Promise<unknown>) =>
  promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error: error instanceof Error ? error.message : String(error) }),
  );

describe('failure classification', () => {
  it.each([
    ['os error 10060', true],
    ['os error 5', false],
    ['系统错误：1231', true],
    ['os error 100600', false],
    ['certificate revoked while connecting: timed out', false],
    ['Helper status remained unavailable', true],
    ['AUTH_EXPIRED: timed out', false],
    ['HTTP 401 from provisioning (timeout)', false],
    ['connect_vpn_ui_timeout', false],
    ['something else entirely', false],
  ])('%s → transient %s', (text, transient) => {
    expect(rules.isTransientConnectError(new Error(text))).toBe(transient);
  });

  it('progress: a late report of the same milestone is ignored, a new attempt replaces it, null shows the process check', () => {
    expect(rules.acceptConnectProgress({ milestone: 'router-connected', elapsedSecs: 12 })).toBe(true);
    expect(rules.acceptConnectProgress({ milestone: 'router-connected', elapsedSecs: 10 })).toBe(false);
    expect(rules.connectProgressText()).toBe('安全网络已连接 · 正在加载可用应用（12s）');
    expect(rules.acceptConnectProgress({ milestone: 'process-running', elapsedSecs: 3 })).toBe(true);
    expect(rules.connectProgressText()).toBe('正在准备连接 · 正在配置网络（3s）');
    rules.acceptConnectProgress({ milestone: null, elapsedSecs: 4 });
    expect(rules.connectProgressText()).toBe('正在确认隧道进程（4s）');
  });
});

describe('connectWithRetry', () => {
  it('a first attempt that took 40 s is retried once, not twice', async () => {
    let calls = 0;
    transport.answers.set('connect_vpn', () => {
      calls += 1;
      return calls === 1 ? { defer: true } : { error: 'connection refused' };
    });
    const result = outcome(flow.connectWithRetry({ preserveIntentOnFailure: true }));
    await vi.advanceTimersByTimeAsync(40_000);
    transport.reply(transport.deferred[0]!.id, { error: 'connection reset' });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await result).toEqual({ error: 'connection refused' });
    expect(transport.callsOf('connect_vpn')).toHaveLength(2);
  });

  it('a permanent failure is passed on without a retry', async () => {
    transport.answers.set('connect_vpn', { error: 'certificate revoked' });
    const result = outcome(flow.connectWithRetry({ preserveIntentOnFailure: false, expectedAuthGeneration: 9 }));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await result).toEqual({ error: 'certificate revoked' });
    expect(transport.callsOf('connect_vpn').map((c) => c.args)).toEqual([{ preserveIntentOnFailure: false, expectedAuthGeneration: 9 }]);
  });

  it('an expired sign-in forces one token refresh and repeats at once; a second expiry ends the call', async () => {
    transport.answers.set('connect_vpn', { error: 'AUTH_EXPIRED: no usable access token' });
    const result = outcome(flow.connectWithRetry({ preserveIntentOnFailure: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect(await result).toEqual({ error: 'AUTH_EXPIRED: no usable access token' });
    expect(transport.callsOf('connect_vpn')).toHaveLength(2);
    expect(tokens.forced).toBe(1);
  });

  it('no token and both sides signed out fails with AUTH_EXPIRED; an unknown side with the sync failure', async () => {
    tokens.next = null;
    client.authenticated = false;
    transport.answers.set('is_authenticated', { error: 'Not authenticated - please log in first' });
    expect(await outcome(flow.connectWithRetry({ preserveIntentOnFailure: true }))).toEqual({ error: 'AUTH_EXPIRED' });
    transport.answers.set('is_authenticated', { error: 'pipe busy' });
    const { invalidateProbes } = await import('../../src/bridge/connection_commands');
    invalidateProbes(['authenticated']);
    expect(await outcome(flow.connectWithRetry({ preserveIntentOnFailure: true }))).toEqual({
      error: 'POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE',
    });
    expect(transport.callsOf('connect_vpn')).toHaveLength(0);
  });

  it('a disconnect during the wait between attempts cancels within 100 ms; the network coming back ends the wait', async () => {
    transport.answers.set('connect_vpn', { error: 'connection refused' });
    transport.answers.set('disconnect_vpn', { value: null });
    const cancelled = outcome(flow.connectWithRetry({ preserveIntentOnFailure: true }));
    await vi.advanceTimersByTimeAsync(500);
    void flow.disconnectVpn({ expectedAuthGeneration: 3 });
    await vi.advanceTimersByTimeAsync(100);
    expect(await cancelled).toEqual({ error: 'VPN connection attempt cancelled by a newer user action' });
    expect(transport.callsOf('connect_vpn')).toHaveLength(1);

    transport.calls.length = 0;
    const retried = outcome(flow.connectWithRetry({ preserveIntentOnFailure: true }));
    await vi.advanceTimersByTimeAsync(1_200 + 100);
    expect(transport.callsOf('connect_vpn')).toHaveLength(2);
    state.connectionState.onlineGeneration += 1;
    await vi.advanceTimersByTimeAsync(100);
    expect(transport.callsOf('connect_vpn')).toHaveLength(3);
    expect(await retried).toEqual({ error: 'connection refused' });
  });

  it('a disconnect reply that times out counts only when the state is down and the intent says so', async () => {
    transport.answers.set('disconnect_vpn', { defer: true });
    transport.answers.set('get_vpn_state', { value: { status: 'Disconnected' } });
    transport.answers.set('get_user_intent', { value: 'connected' });
    const stillConnectedIntent = outcome(flow.disconnectVpn({ expectedAuthGeneration: 3 }));
    await vi.advanceTimersByTimeAsync(330_000);
    expect(await stillConnectedIntent).toEqual({ error: 'DISCONNECT_VPN_UI_TIMEOUT' });
    transport.answers.set('get_user_intent', { value: 'disconnected' });
    const confirmed = outcome(flow.disconnectVpn({ expectedAuthGeneration: 4 }));
    await vi.advanceTimersByTimeAsync(330_000);
    expect(await confirmed).toEqual({ value: undefined });
  });
});
