import { describe, expect, it } from 'vitest';
import {
  CachedSingleFlight,
  GenerationSingleFlight,
  KeyedSingleFlight,
  LatestKeyRunner,
  UrlSingleFlight,
} from '../../src/core/single_flight';

function controllable<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('CachedSingleFlight', () => {
  it('joins a run in flight, serves the cache within its age, and starts afresh after', async () => {
    let now = 1000;
    const flight = new CachedSingleFlight<number>(100, () => now);
    let runs = 0;
    const task = async () => ++runs;
    const [a, b] = [flight.run(task), flight.run(task)];
    expect(await a).toBe(1);
    expect(await b).toBe(1);
    now += 99;
    expect(await flight.run(task)).toBe(1);
    now += 1;
    expect(await flight.run(task)).toBe(2);
  });

  it('abandons a run older than maxInFlightMs; only the new run fills the cache', async () => {
    let now = 0;
    const flight = new CachedSingleFlight<string>(1000, () => now, 50);
    const first = controllable<string>();
    const second = controllable<string>();
    const p1 = flight.run(() => first.promise);
    now = 50;
    const p2 = flight.run(() => second.promise);
    expect(p2).not.toBe(p1);
    first.resolve('first');
    expect(await p1).toBe('first');
    expect(flight.cached).toBeNull();
    second.resolve('second');
    expect(await p2).toBe('second');
    expect(flight.cached?.value).toBe('second');
  });

  it('a negative age counts as expired', async () => {
    let now = 100;
    const flight = new CachedSingleFlight<number>(0, () => now, 1000);
    const pending = controllable<number>();
    const p1 = flight.run(() => pending.promise);
    now = 50;
    expect(flight.run(async () => 2)).not.toBe(p1);
  });

  it('invalidate during a run keeps its value out of the cache and lets the next caller start anew', async () => {
    const flight = new CachedSingleFlight<number>(1000, () => 0);
    const pending = controllable<number>();
    const old = flight.run(() => pending.promise);
    flight.invalidate();
    const fresh = flight.run(async () => 7);
    expect(fresh).not.toBe(old);
    pending.resolve(1);
    expect(await old).toBe(1);
    expect(await fresh).toBe(7);
    expect(flight.cached?.value).toBe(7);
  });

  it('with cache 0 nothing is served from the cache, and a failure is not cached', async () => {
    const flight = new CachedSingleFlight<number>(0, () => 0);
    let runs = 0;
    await expect(flight.run(async () => { runs++; throw new Error('x'); })).rejects.toThrow('x');
    expect(await flight.run(async () => ++runs)).toBe(2);
    expect(await flight.run(async () => ++runs)).toBe(3);
  });
});

describe('GenerationSingleFlight', () => {
  it('joins the same generation, starts another generation, and forgets on settle', async () => {
    const flight = new GenerationSingleFlight<string>();
    const one = controllable<string>();
    const a = flight.run(1, () => one.promise);
    expect(flight.run(1, async () => 'other')).toBe(a);
    expect(flight.has(1)).toBe(true);
    expect(flight.pending(2)).toBeNull();
    const b = flight.run(2, async () => 'two');
    expect(b).not.toBe(a);
    expect(flight.pending(2)).toBe(b);
    expect(await b).toBe('two');
    one.resolve('one');
    expect(await a).toBe('one');
    expect(flight.current).toBeNull();
  });

  it('abandons a run of the same generation past maxInFlightMs', () => {
    let now = 0;
    const flight = new GenerationSingleFlight<string>(100, () => now);
    const a = flight.run(1, () => new Promise(() => undefined));
    now = 100;
    expect(flight.run(1, async () => 'x')).not.toBe(a);
  });
});

describe('LatestKeyRunner', () => {
  it('A running, B then C requested: the callers of B and C get C; A is joined by a later A', async () => {
    const runner = new LatestKeyRunner<string, string>();
    const started: string[] = [];
    const gates = new Map<string, ReturnType<typeof controllable<string>>>();
    const task = (key: string) => {
      started.push(key);
      const gate = controllable<string>();
      gates.set(key, gate);
      return gate.promise;
    };
    const a = runner.run('A', task);
    await flush();
    const b = runner.run('B', task);
    const c = runner.run('C', task);
    expect(c).toBe(b);
    gates.get('A')!.resolve('result A');
    expect(await a).toBe('result A');
    await flush();
    expect(started).toEqual(['A', 'C']);
    gates.get('C')!.resolve('result C');
    expect(await b).toBe('result C');

    const a2 = runner.run('A', task);
    await flush();
    const waiting = runner.run('B', task);
    const joined = runner.run('A', task);
    expect(joined).toBe(a2);
    gates.get('A')!.resolve('again A');
    expect(await waiting).toBe('again A');
    expect(started).toEqual(['A', 'C', 'A']);
  });

  it('a run past maxInFlightMs is abandoned with its waiting request, whose callers get the new result', async () => {
    let now = 0;
    const runner = new LatestKeyRunner<string, string>(100, () => now);
    runner.run('A', () => new Promise(() => undefined));
    const waiting = runner.run('B', async () => 'B');
    now = 100;
    const fresh = runner.run('C', async () => 'C');
    expect(await fresh).toBe('C');
    expect(await waiting).toBe('C');
  });
});

describe('KeyedSingleFlight and UrlSingleFlight', () => {
  it('keys on both values and forgets settled entries', async () => {
    const flight = new KeyedSingleFlight<number>();
    const gate = controllable<number>();
    const a = flight.run(19823, '1', () => gate.promise);
    expect(flight.run(19823, '1', async () => 2)).toBe(a);
    expect(flight.run(19823, '2', async () => 3)).not.toBe(a);
    gate.resolve(1);
    await a;
    await flush();
    expect(flight.active.has('19823\u00001')).toBe(false);
  });

  it('a new URL replaces the active run, which continues for its callers', async () => {
    const flight = new UrlSingleFlight<string>();
    const gate = controllable<string>();
    const a = flight.run('http://a', () => gate.promise);
    expect(flight.run('http://a', async () => 'dup')).toBe(a);
    const b = flight.run('http://b', async () => 'b');
    expect(flight.active?.url).toBe('http://b');
    expect(await b).toBe('b');
    gate.resolve('a');
    expect(await a).toBe('a');
    expect(flight.active).toBeNull();
  });
});
