// @vitest-environment happy-dom
// The foreground check waits for interactive work and runs one release check afterwards; a page
// whose client was replaced stops its polling, its session and its checks.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

let startup: typeof import('../../src/auth/startup');
let hooks: typeof import('../../src/shell/flow_hooks');
let state: typeof import('../../src/auth/session_state');
let transport: FakeTransport;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  const bridge = await import('../../src/bridge/native_bridge');
  transport = new FakeTransport();
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  startup = await import('../../src/auth/startup');
  hooks = await import('../../src/shell/flow_hooks');
  state = await import('../../src/auth/session_state');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('scheduleForegroundCheck', () => {
  it('focus events during a sign-in run no release check until it is over, then one, forced as first armed', async () => {
    const releaseCheck = vi.fn(async (_force: boolean) => undefined);
    const initAnalytics = vi.fn();
    hooks.setFlowHooks({ runReleaseCheck: releaseCheck, initAnalytics });
    let signingIn = true;
    state.registerInteractiveWork('test-sign-in', () => signingIn);
    startup.scheduleForegroundCheck(1_500, true);
    for (let i = 0; i < 5; i++) startup.scheduleForegroundCheck(0);
    await vi.advanceTimersByTimeAsync(1_500 + 3 * 2_000);
    expect(releaseCheck).not.toHaveBeenCalled();
    signingIn = false;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(releaseCheck.mock.calls).toEqual([[true]]);
    startup.scheduleForegroundCheck(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(releaseCheck.mock.calls).toEqual([[true], [false]]);
    expect(initAnalytics).toHaveBeenCalledTimes(1);
  });

  it('dashboard polling keeps one timer per period', async () => {
    const refresh = vi.fn();
    hooks.setFlowHooks({ requestDashboardRefresh: refresh });
    startup.setDashboardPollInterval(1_000);
    startup.setDashboardPollInterval(1_000);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(refresh).toHaveBeenCalledTimes(3);
    startup.setDashboardPollInterval(2_000);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(refresh).toHaveBeenCalledTimes(5);
    startup.stopDashboardPolling();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refresh).toHaveBeenCalledTimes(5);
    expect(refresh.mock.calls.every(([reason]) => reason === 'timer')).toBe(true);
  });
});

describe('a page whose client was replaced', () => {
  it('shows the notice, leaves its session and stops polling and checking; calls fail at once', async () => {
    document.body.innerHTML = '';
    const refresh = vi.fn();
    const releaseCheck = vi.fn(async () => undefined);
    const abortReleaseCheck = vi.fn();
    const resetTunnelHealth = vi.fn();
    hooks.setFlowHooks({ requestDashboardRefresh: refresh, runReleaseCheck: releaseCheck, abortRunningReleaseCheck: abortReleaseCheck, resetTunnelHealth });
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const { installClientReplacedNotice } = await import('../../src/auth/client_replaced');
    const { invoke } = await import('../../src/bridge/native_bridge');
    installClientReplacedNotice();
    state.sessionState.signedIn = true;
    const generation = state.sessionState.sessionGeneration;
    startup.setDashboardPollInterval(5_000);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(refresh).toHaveBeenCalledTimes(1);
    // A focus just before the page learns of the new client arms a check that must not run.
    startup.scheduleForegroundCheck(0);

    transport.onReplaced?.();
    expect(document.getElementById('client-replaced-notice')?.textContent).toBe(
      '客户端已重新启动此页面连接的是之前的客户端，已停止工作。请打开新的客户端界面继续使用。',
    );
    expect(state.sessionState.signedIn).toBe(false);
    expect(state.sessionState.sessionGeneration).toBeGreaterThan(generation);
    expect(resetTunnelHealth).toHaveBeenCalled();
    startup.scheduleForegroundCheck(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(releaseCheck).not.toHaveBeenCalled();
    const sent = transport.calls.length;
    await expect(invoke('get_vpn_state')).rejects.toBe('NATIVE_BRIDGE_CLIENT_REPLACED');
    // A sign-in click starts nothing, and leaves a release check that was already running alone.
    const { startBrowserSignIn } = await import('../../src/auth/sign_in');
    await startBrowserSignIn();
    expect(abortReleaseCheck).not.toHaveBeenCalled();
    expect(transport.calls).toHaveLength(sent);
  });
});
