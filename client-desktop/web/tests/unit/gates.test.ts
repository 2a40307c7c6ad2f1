import { describe, expect, it } from 'vitest';
import {
  CapacityLimiter,
  ExclusiveRunner,
  GenerationRequestGate,
  OwnershipToken,
  RequestTracker,
  SerialQueue,
  TrailingTrigger,
} from '../../src/core/gates';

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('RequestTracker', () => {
  it('an event before the time-out is returned by timeout; after the time-out by complete', () => {
    const tracker = new RequestTracker<{ request_id: string; path: string }>();
    expect(tracker.begin('r1')).toBe(true);
    expect(tracker.begin('r1')).toBe(false);
    expect(tracker.begin('')).toBe(false);
    expect(tracker.complete({ request_id: 'r1', path: 'a.zip' })).toBeNull();
    expect(tracker.timeout('r1')).toEqual({ request_id: 'r1', path: 'a.zip' });
    expect(tracker.busy).toBe(false);

    tracker.begin('r2');
    expect(tracker.timeout('r2')).toBeNull();
    expect(tracker.complete({ request_id: 'r2', path: 'b.zip' })).toEqual({ request_id: 'r2', path: 'b.zip' });
    expect(tracker.complete({ request_id: 'r2', path: 'b.zip' })).toBeNull();
    expect(tracker.timeout('missing')).toBeNull();
  });

  it('a ninth begin forgets the oldest pending id', () => {
    const tracker = new RequestTracker<{ request_id: string }>();
    for (let i = 1; i <= 9; i++) tracker.begin(`r${i}`);
    expect([...tracker.pending]).toEqual(['r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9']);
    expect(tracker.complete({ request_id: 'r1' })).toBeNull();
    expect(() => new RequestTracker(0)).toThrow('maxTracked must be a positive safe integer');
  });
});

describe('GenerationRequestGate', () => {
  it('busy with 5: 4 is ignored; 5 and 6 leave one pending 6 whose force is ORed by later 6s', () => {
    const gate = new GenerationRequestGate();
    expect(gate.request(5, false)).toBe(true);
    expect(gate.request(4, true)).toBe(false);
    expect(gate.pending).toBeNull();
    expect(gate.request(5, true)).toBe(false);
    expect(gate.request(6, false)).toBe(false);
    expect(gate.request(5, true)).toBe(false);
    expect(gate.pending).toEqual({ generation: 6, force: false });
    expect(gate.request(6, true)).toBe(false);
    expect(gate.request(6, false)).toBe(false);
    expect(gate.finish(4)).toBeNull();
    expect(gate.finish(5)).toEqual({ generation: 6, force: true });
    expect(gate.busy).toBe(false);
    expect(gate.finish(5)).toBeNull();
  });
});

describe('SerialQueue and ExclusiveRunner', () => {
  it('runs tasks one after another whatever their outcome', async () => {
    const queue = new SerialQueue();
    const order: string[] = [];
    const a = queue.run(async () => {
      await tick();
      order.push('a');
      throw new Error('a failed');
    });
    const b = queue.run(async () => {
      order.push('b');
      return 'b';
    });
    await expect(a).rejects.toThrow('a failed');
    expect(await b).toBe('b');
    expect(order).toEqual(['a', 'b']);
  });

  it('a second call fails at once with its code while the first completes', async () => {
    const runner = new ExclusiveRunner();
    const first = runner.run(async () => {
      await tick();
      return 'done';
    }, 'X_IN_PROGRESS');
    await expect(runner.run(async () => 'second', 'X_IN_PROGRESS')).rejects.toThrow('X_IN_PROGRESS');
    expect(runner.busy).toBe(true);
    expect(await first).toBe('done');
    expect(runner.busy).toBe(false);
    await expect(runner.run(() => { throw new Error('sync'); }, 'X')).rejects.toThrow('sync');
    expect(runner.busy).toBe(false);
  });
});

describe('OwnershipToken, TrailingTrigger and CapacityLimiter', () => {
  it('numbers ownership; invalidate makes the old owner stale', () => {
    const token = new OwnershipToken();
    const first = token.acquire()!;
    expect(token.acquire()).toBeNull();
    expect(token.release(first + 1)).toBe(false);
    token.invalidate();
    expect(token.isCurrent(first)).toBe(false);
    expect(token.release(first)).toBe(false);
    const second = token.acquire()!;
    expect(second).toBeGreaterThan(first);
    expect(token.release(second)).toBe(true);
    expect(token.busy).toBe(false);
  });

  it('three triggers during a run cause exactly one more run; every caller waits for it', async () => {
    const trigger = new TrailingTrigger();
    let runs = 0;
    const task = async () => {
      runs++;
      await tick();
    };
    const first = trigger.trigger(task);
    const later = [trigger.trigger(task), trigger.trigger(task), trigger.trigger(task)];
    await Promise.all([first, ...later]);
    expect(runs).toBe(2);
    await trigger.trigger(task);
    expect(runs).toBe(3);
  });

  it('a failing round rejects the shared promise', async () => {
    const trigger = new TrailingTrigger();
    const failing = trigger.trigger(async () => { await tick(); throw new Error('round'); });
    const joined = trigger.trigger(async () => undefined);
    await expect(failing).rejects.toThrow('round');
    await expect(joined).rejects.toThrow('round');
    expect(trigger.active).toBeNull();
  });

  it('refuses holders beyond capacity synchronously; release counts once', () => {
    const limiter = new CapacityLimiter(2, 'API_REQUEST_CAPACITY_EXHAUSTED');
    const r1 = limiter.acquire();
    limiter.acquire();
    expect(() => limiter.acquire()).toThrow('API_REQUEST_CAPACITY_EXHAUSTED');
    r1();
    r1();
    expect(limiter.size).toBe(1);
    expect(() => new CapacityLimiter(1.5, 'X')).toThrow('capacity must be a positive safe integer');
    expect(() => new CapacityLimiter(1, '')).toThrow('overloadCode must not be empty');
  });
});
