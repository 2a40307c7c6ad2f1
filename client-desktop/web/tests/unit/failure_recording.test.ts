import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DedupRecorder, FailureWriteQueue } from '../../src/core/failure_recording';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('DedupRecorder', () => {
  it('suppresses a pair for the window, writes it again after, and never suppresses on a clock going back', () => {
    let now = 1_000_000;
    const write = vi.fn();
    const recorder = new DedupRecorder(write, () => now, 300_000, 64);
    expect(recorder.record('c', 'd')).toBe(true);
    now += 299_999;
    expect(recorder.record('c', 'd')).toBe(false);
    expect(recorder.record('c', 'other')).toBe(true);
    now += 1;
    expect(recorder.record('c', 'd')).toBe(true);
    now -= 10;
    expect(recorder.record('c', 'd')).toBe(true);
    expect(write).toHaveBeenCalledTimes(4);
  });

  it('forgets the oldest keys beyond its memory', () => {
    const write = vi.fn();
    const recorder = new DedupRecorder(write, () => 0, 300_000, 3);
    for (const key of ['a', 'b', 'c', 'd']) recorder.record(key, '');
    expect([...recorder.lastRecordedAt.keys()]).toEqual(['b\u0000', 'c\u0000', 'd\u0000']);
    expect(recorder.record('a', '')).toBe(true);
    expect(recorder.record('d', '')).toBe(false);
  });
});

describe('FailureWriteQueue', () => {
  it('validates its numbers', () => {
    const base = { write: () => undefined, onWriteError: () => undefined };
    expect(() => new FailureWriteQueue({ ...base, maxPending: 0 })).toThrow('maxPending must be a positive safe integer');
    expect(() => new FailureWriteQueue({ ...base, writeTimeoutMs: 0 })).toThrow('writeTimeoutMs must be positive');
    expect(() => new FailureWriteQueue({ ...base, maxDetachedWrites: 0 })).toThrow(
      'maxDetachedWrites must be a positive safe integer',
    );
  });

  it('writes in order, one at a time, and coalesces records beyond maxPending into one overflow record', async () => {
    const written: string[] = [];
    let release!: () => void;
    const first = new Promise<void>((resolve) => (release = resolve));
    const queue = new FailureWriteQueue({
      write: (category, detail) => {
        written.push(`${category}|${detail}`);
        return written.length === 1 ? first : Promise.resolve();
      },
      onWriteError: () => undefined,
      maxPending: 2,
    });
    expect(queue.submit('a', '1')).toBe(true);
    expect(queue.submit('a', '2')).toBe(true);
    expect(queue.submit('a', '3')).toBe(true);
    expect(queue.submit('a', '4')).toBe(false);
    expect(queue.submit('a', '5')).toBe(false);
    release();
    await queue.flush();
    await vi.runAllTimersAsync();
    expect(written).toEqual([
      'a|1',
      'a|2',
      'a|3',
      'client-failure-overflow|2 additional failure record(s) were coalesced while persistence was busy',
    ]);
  });

  it('40 records while the write hangs: two writes are abandoned at 3000 ms, then the circuit opens', async () => {
    const writes: string[] = [];
    const errors: string[] = [];
    const queue = new FailureWriteQueue({
      write: (_category, detail) => {
        writes.push(detail);
        return new Promise(() => undefined);
      },
      onWriteError: (error) => errors.push((error as Error).message),
      maxPending: 32,
      writeTimeoutMs: 3000,
      maxDetachedWrites: 2,
    });
    const accepted = Array.from({ length: 40 }, (_, i) => queue.submit('ui-action:x', `failure ${i + 1}`));
    expect(accepted.filter(Boolean)).toHaveLength(33);
    expect(queue.queue).toHaveLength(32);
    expect(queue.dropped).toBe(7);
    await vi.advanceTimersByTimeAsync(2999);
    expect(writes).toEqual(['failure 1']);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes).toEqual(['failure 1', 'failure 2']);
    await vi.advanceTimersByTimeAsync(3000);
    expect(writes).toHaveLength(2);
    expect(errors).toEqual([
      'diagnostic persistence timed out after 3000ms',
      'diagnostic persistence timed out after 3000ms',
      'diagnostic persistence circuit open; 38 record(s) suppressed',
    ]);
    expect(queue.queue).toHaveLength(0);
    expect(queue.dropped).toBe(0);
  });

  it('while the circuit is open records are suppressed; a settled detached write closes it again', async () => {
    const resolvers: Array<() => void> = [];
    const writes: string[] = [];
    const queue = new FailureWriteQueue({
      write: (_c, detail) => {
        writes.push(detail);
        return new Promise<void>((resolve) => resolvers.push(resolve));
      },
      onWriteError: () => {
        throw new Error('reporter failures are swallowed');
      },
      writeTimeoutMs: 100,
      maxDetachedWrites: 1,
    });
    queue.submit('c', '1');
    await vi.advanceTimersByTimeAsync(100);
    queue.submit('c', '2');
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(['1']);
    expect(queue.detachedWrites).toBe(1);
    resolvers[0]!();
    await vi.advanceTimersByTimeAsync(0);
    expect(queue.detachedWrites).toBe(0);
    queue.submit('c', '3');
    expect(writes).toEqual(['1', '3']);
  });

  it('a failing write is reported and the drain goes on', async () => {
    const errors: unknown[] = [];
    const writes: string[] = [];
    const queue = new FailureWriteQueue({
      write: (_c, detail) => {
        writes.push(detail);
        if (detail === '1') return Promise.reject(new Error('故障记录队列不可用'));
        if (detail === '2') throw new Error('sync');
        return undefined;
      },
      onWriteError: (error) => errors.push((error as Error).message),
      writeTimeoutMs: 3000,
    });
    queue.submit('c', '1');
    queue.submit('c', '2');
    queue.submit('c', '3');
    await queue.flush();
    expect(writes).toEqual(['1', '2', '3']);
    expect(errors).toEqual(['故障记录队列不可用', 'sync']);
  });
});
