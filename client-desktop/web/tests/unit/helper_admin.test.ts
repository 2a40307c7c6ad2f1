// @vitest-environment happy-dom
// Helper administration: a late install reply counts once the helper is installed and current; a
// late clean reinstall never counts that way (the helper was installed and current before it);
// a second operation is refused while one runs; the reset button needs two clicks within 4 s.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

vi.mock('../../src/auth/identity_client', () => ({
  readClientAuthenticated: async () => true,
  pageControl: { reload: vi.fn() },
  waitForPaint: async () => undefined,
}));
vi.mock('../../src/auth/session', () => ({
  getPrimaryAccessToken: async () => 'token',
  expireSession: async () => undefined,
  reconcileAuthLifecycle: async () => true,
  refreshBackoff: { reset: () => undefined },
}));
vi.mock('../../src/auth/startup', () => ({
  setDashboardPollInterval: () => undefined,
  scheduleForegroundCheck: () => undefined,
  isDashboardPolling: () => false,
}));

let transport: FakeTransport;
let bootstrap: typeof import('../../src/connection/bootstrap');

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  document.body.innerHTML = '<button id="btn-reinstall-helper">重置网络助手</button>';
  transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  transport.answers.set('is_helper_installed', { value: true });
  transport.answers.set('is_helper_outdated_cmd', { value: false });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  bootstrap = await import('../../src/connection/bootstrap');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const outcome = (promise: Promise<unknown>) =>
  promise.then(
    () => ({ ok: true }),
    (error: unknown) => ({ error: error instanceof Error ? error.message : String(error) }),
  );

describe('helper administration', () => {
  it('a late install is confirmed by an installed, current helper; a late clean reinstall is not', async () => {
    transport.answers.set('install_privileged_helper', { defer: true });
    transport.answers.set('clean_reinstall_helper', { defer: true });
    const install = outcome(bootstrap.runHelperAdmin('install_privileged_helper'));
    await vi.advanceTimersByTimeAsync(280_000);
    expect(await install).toEqual({ ok: true });
    expect(console.warn).toHaveBeenCalledWith('[helper] install_privileged_helper reply timed out after current helper was confirmed');
    // The install's native call is still unsettled: the next operation must wait for it.
    expect(await outcome(bootstrap.runHelperAdmin('clean_reinstall_helper'))).toEqual({
      error: 'HELPER_ADMIN_NATIVE_OPERATION_IN_PROGRESS',
    });
    transport.reply(transport.deferred.shift()!.id, { value: null });
    await vi.advanceTimersByTimeAsync(0);
    const reset = outcome(bootstrap.runHelperAdmin('clean_reinstall_helper'));
    expect(await outcome(bootstrap.runHelperAdmin('update_helper_binary'))).toEqual({ error: 'HELPER_ADMIN_OPERATION_IN_PROGRESS' });
    await vi.advanceTimersByTimeAsync(280_000);
    expect(await reset).toEqual({ error: 'HELPER_ADMIN_CLEAN_REINSTALL_HELPER_TIMEOUT' });
  });

  it('a late update with the helper still outdated fails with its time-out; a failing probe with its own error', async () => {
    transport.answers.set('update_helper_binary', { defer: true });
    transport.answers.set('is_helper_outdated_cmd', { value: true });
    const update = outcome(bootstrap.runHelperAdmin('update_helper_binary'));
    await vi.advanceTimersByTimeAsync(280_000);
    expect(await update).toEqual({ error: 'HELPER_ADMIN_UPDATE_HELPER_BINARY_TIMEOUT' });
    transport.reply(transport.deferred.shift()!.id, { value: null });
    await vi.advanceTimersByTimeAsync(0);
    transport.answers.set('is_helper_installed', { error: 'service manager unavailable' });
    const again = outcome(bootstrap.runHelperAdmin('update_helper_binary'));
    await vi.advanceTimersByTimeAsync(280_000);
    expect(await again).toEqual({ error: 'service manager unavailable' });
  });

  it('the reset button: one click arms it for 4 s; a second click resets; a declined prompt is only a notice', async () => {
    const button = document.getElementById('btn-reinstall-helper') as HTMLButtonElement;
    transport.answers.set('clean_reinstall_helper', { value: null });
    await bootstrap.onResetClick();
    expect([button.textContent, button.classList.contains('settings-danger-btn-armed')]).toEqual(['确认重置？点击再次确认', true]);
    await vi.advanceTimersByTimeAsync(4_000);
    expect([button.textContent, button.classList.contains('settings-danger-btn-armed')]).toEqual(['重置网络助手', false]);
    expect(transport.callsOf('clean_reinstall_helper')).toHaveLength(0);

    await bootstrap.onResetClick();
    await bootstrap.onResetClick();
    expect(transport.callsOf('clean_reinstall_helper')).toHaveLength(1);
    expect(document.getElementById('toast')?.textContent).toBe('网络助手已重置');
    expect([button.textContent, button.disabled]).toEqual(['重置网络助手', false]);

    transport.answers.set('clean_reinstall_helper', { error: 'The operation was canceled by the user' });
    await bootstrap.onResetClick();
    await bootstrap.onResetClick();
    expect(document.getElementById('toast')?.textContent).toBe('已取消重置');
    expect(transport.callsOf('record_client_failure')).toHaveLength(0);
  });

  it('an identity reset whose reply is late counts only with a confirmed clean-up; otherwise it fails as a reset failure', async () => {
    const cleaned = {
      identity_present: false,
      running: false,
      pid: null,
      lifecycle_busy: false,
      network_enabled: false,
      resolver_count: 0,
      process_cleanup_confirmed: true,
    };
    transport.answers.set('ziti_force_reenroll', { defer: true });
    transport.answers.set('ziti_tunnel_status', { value: cleaned });
    const confirmed = outcome(bootstrap.forceReenrollIdentity(5, 0));
    await vi.advanceTimersByTimeAsync(320_000);
    expect(await confirmed).toEqual({ ok: true });
    expect(transport.callsOf('ziti_force_reenroll')[0]!.args).toEqual({ expectedAuthGeneration: 5 });
    transport.reply(transport.deferred.shift()!.id, { value: null });
    await vi.advanceTimersByTimeAsync(0);
    transport.answers.set('ziti_tunnel_status', { value: { ...cleaned, process_cleanup_confirmed: false } });
    const unconfirmed = outcome(bootstrap.forceReenrollIdentity(5, 0));
    // While one identity mutation is awaited, another is refused.
    expect(await outcome(bootstrap.forceReenrollIdentity(5, 0))).toEqual({
      error: expect.stringMatching(/^ZITI_IDENTITY_RESET_FAILED: /),
    });
    expect(transport.callsOf('ziti_force_reenroll')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(320_000);
    expect(await unconfirmed).toEqual({ error: expect.stringMatching(/^ZITI_IDENTITY_RESET_FAILED: /) });
  });
});
