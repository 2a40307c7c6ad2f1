// @vitest-environment happy-dom
// The foreground check waits for interactive work and runs one release check afterwards.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

let startup: typeof import('../../src/auth/startup');
let hooks: typeof import('../../src/shell/flow_hooks');
let state: typeof import('../../src/auth/session_state');

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(new FakeTransport()));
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
