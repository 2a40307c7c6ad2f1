import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ListenerRegistration, ReplaceableTimer, StallDetector } from '../../src/core/timers';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('StallDetector', () => {
  it('reports a stall once per quiet period and treats a clock going back as activity', () => {
    let now = 0;
    const detector = new StallDetector(30_000, () => now);
    expect(detector.consumeStall()).toBe(false);
    detector.start();
    now = 29_999;
    expect(detector.consumeStall()).toBe(false);
    now = 30_000;
    expect(detector.consumeStall()).toBe(true);
    expect(detector.consumeStall()).toBe(false);
    detector.touch();
    now = 10;
    expect(detector.consumeStall()).toBe(false);
    expect(detector.lastActivity).toBe(10);
    now = 30_010;
    expect(detector.consumeStall()).toBe(true);
    detector.stop();
    expect(detector.consumeStall()).toBe(false);
  });
});

describe('ReplaceableTimer', () => {
  it('a replaced timer never fires; the newest runs after its own delay', () => {
    const timer = new ReplaceableTimer();
    const fired: string[] = [];
    timer.replace(3000, () => fired.push('first'));
    vi.advanceTimersByTime(2000);
    timer.replace(3000, () => fired.push('second'));
    vi.advanceTimersByTime(2999);
    expect(fired).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(fired).toEqual(['second']);
    timer.replace(-5, () => fired.push('now'));
    timer.cancel();
    vi.advanceTimersByTime(10);
    expect(fired).toEqual(['second']);
  });

  it('a timer that fires after being replaced does nothing (generation check)', () => {
    const pending: Array<() => void> = [];
    const timer = new ReplaceableTimer(
      (action) => {
        pending.push(action);
        return 0 as unknown as ReturnType<typeof setTimeout>;
      },
      () => undefined,
    );
    const fired: string[] = [];
    timer.replace(10, () => fired.push('old'));
    timer.replace(10, () => fired.push('new'));
    pending.forEach((action) => action());
    expect(fired).toEqual(['new']);
  });
});

describe('ListenerRegistration', () => {
  it('installs once; later calls resolve at once', async () => {
    const registration = new ListenerRegistration();
    const register = vi.fn(async () => () => undefined);
    await registration.ensure(register, 5000, 'RUNTIME_LISTENER_TIMEOUT:e');
    await registration.ensure(register, 5000, 'RUNTIME_LISTENER_TIMEOUT:e');
    expect(register).toHaveBeenCalledTimes(1);
    expect(registration.activeCleanup).not.toBeNull();
  });

  it('a registration that outlives its wait fails with the code and is undone when it lands late', async () => {
    const registration = new ListenerRegistration();
    let land!: (unlisten: () => void) => void;
    const unlisten = vi.fn();
    const first = registration
      .ensure(() => new Promise((resolve) => (land = resolve)), 5000, 'RUNTIME_LISTENER_TIMEOUT:vpn://state')
      .catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await first).toBe('RUNTIME_LISTENER_TIMEOUT:vpn://state');
    expect(registration.inFlight).toBeNull();
    const second = registration.ensure(async () => () => undefined, 5000, 'X');
    await second;
    land(unlisten);
    await vi.advanceTimersByTimeAsync(0);
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(registration.activeCleanup).not.toBe(unlisten);
  });

  it('joins the registration in flight and passes its failure on', async () => {
    const registration = new ListenerRegistration();
    let fail!: (error: Error) => void;
    const register = vi.fn(() => new Promise<() => void>((_resolve, reject) => (fail = reject)));
    const a = registration.ensure(register, 5000, 'T').catch((e: Error) => e.message);
    const b = registration.ensure(register, 5000, 'T').catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(0);
    fail(new Error('listen refused'));
    expect(await a).toBe('listen refused');
    expect(await b).toBe('listen refused');
    expect(register).toHaveBeenCalledTimes(1);
    expect(registration.inFlight).toBeNull();
  });
});
