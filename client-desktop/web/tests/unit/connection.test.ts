// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

let transport: FakeTransport;
let commands: typeof import('../../src/bridge/connection_commands');
let events: typeof import('../../src/shell/events');

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  document.body.innerHTML = '';
  transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  commands = await import('../../src/bridge/connection_commands');
  events = await import('../../src/shell/events');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const outcome = (promise: Promise<unknown>) =>
  promise.then(
    (value) => ({ value }),
    (error: Error) => ({ error: error.message ?? error }),
  );

describe('connection commands', () => {
  it('probes join a read in flight and fail with their own time-out code', async () => {
    transport.answers.set('get_vpn_state', { defer: true });
    const a = outcome(commands.readProbe('vpnState'));
    const b = outcome(commands.readProbe('vpnState'));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await a).toEqual({ error: 'VPN_STATE_PROBE_TIMEOUT' });
    expect(await b).toEqual({ error: 'VPN_STATE_PROBE_TIMEOUT' });
    expect(transport.callsOf('get_vpn_state')).toHaveLength(1);
    transport.answers.set('get_app_settings', { defer: true });
    const settings = outcome(commands.readProbe('appSettings'));
    await vi.advanceTimersByTimeAsync(3_000);
    expect(await settings).toEqual({ error: 'APP_SETTINGS_PROBE_TIMEOUT' });
  });

  it('a late connect reply counts when the tunnel reports Connected, and fails otherwise', async () => {
    transport.answers.set('connect_vpn', { defer: true });
    transport.answers.set('get_vpn_state', { value: { status: 'Connected' } });
    const confirmed = outcome(commands.invokeConnectVpn({ preserveIntentOnFailure: false, expectedAuthGeneration: 4 }));
    await vi.advanceTimersByTimeAsync(1_094_000);
    expect(await confirmed).toEqual({ value: undefined });
    expect(transport.callsOf('connect_vpn')[0]!.args).toEqual({ preserveIntentOnFailure: false, expectedAuthGeneration: 4 });

    transport.answers.set('get_vpn_state', { value: { status: 'Connecting' } });
    const unconfirmed = outcome(commands.invokeConnectVpn({ preserveIntentOnFailure: true, expectedAuthGeneration: 4 }));
    await vi.advanceTimersByTimeAsync(1_094_000);
    expect(await unconfirmed).toEqual({ error: 'CONNECT_VPN_UI_TIMEOUT' });
  });

  it('disconnects of one auth generation are joined; the confirmation needs state and intent', async () => {
    transport.answers.set('disconnect_vpn', { defer: true });
    transport.answers.set('get_vpn_state', { value: { status: 'Disconnected' } });
    transport.answers.set('get_user_intent', { value: 'connected' });
    const first = commands.invokeDisconnectVpn(2);
    expect(commands.invokeDisconnectVpn(2)).toBe(first);
    const result = outcome(first);
    await vi.advanceTimersByTimeAsync(330_000);
    expect(await result).toEqual({ error: 'DISCONNECT_VPN_UI_TIMEOUT' });
    expect(transport.callsOf('disconnect_vpn')).toHaveLength(1);
  });
});

describe('native event listeners', () => {
  it('retries a failing registration, records each failure, and shows one toast at the fourth attempt', async () => {
    let failures = 4;
    const register = vi.fn(async () => {
      if (failures-- > 0) throw new Error('listen refused');
      return () => undefined;
    });
    events.registerEventListener('vpn://state', register);
    await vi.advanceTimersByTimeAsync(0);
    expect(register).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(250 + 125);
    expect(register).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1_000 + 500 + 3_000 + 1_000);
    expect(register).toHaveBeenCalledTimes(4);
    expect(document.getElementById('toast')?.textContent).toBe('系统事件监听暂未就绪（vpn://state），客户端将继续自动恢复');
    await vi.advanceTimersByTimeAsync(10_000 + 1_000);
    expect(register).toHaveBeenCalledTimes(5);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(register).toHaveBeenCalledTimes(5);
    const records = transport.callsOf('record_client_failure').map((call) => call.args);
    expect(records).toEqual([{ category: 'event-listener:vpn://state', detail: 'listen refused' }]);
    expect(console.warn).toHaveBeenCalledWith('[event] failed to register vpn://state (attempt 4)', 'listen refused');
  });

  it('listenNativeEvent delivers the payloads of the event', async () => {
    const seen: unknown[] = [];
    events.listenNativeEvent('vpn://state', (event) => seen.push(event.payload));
    await vi.advanceTimersByTimeAsync(0);
    transport.emit('vpn://state', { status: 'Connected' });
    expect(seen).toEqual([{ status: 'Connected' }]);
  });
});
