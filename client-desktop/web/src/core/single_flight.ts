// Joining concurrent requests of one kind: single flights with abandonment after a maximum age.
import { type Clock, systemClock } from './timeouts';

function fresh(age: number, limit: number): boolean {
  return age >= 0 && age < limit;
}

export class CachedSingleFlight<T> {
  current: { promise: Promise<T>; startedAt: number } | null = null;
  cached: { value: T; completedAt: number } | null = null;

  constructor(
    private readonly cacheTtlMs: number,
    private readonly clock: Clock = systemClock,
    private readonly maxInFlightMs: number = Number.POSITIVE_INFINITY,
  ) {}

  run(task: () => Promise<T>): Promise<T> {
    const now = this.clock();
    if (this.cached && fresh(now - this.cached.completedAt, this.cacheTtlMs)) {
      return Promise.resolve(this.cached.value);
    }
    if (this.current && fresh(now - this.current.startedAt, this.maxInFlightMs)) {
      return this.current.promise;
    }
    const promise = Promise.resolve().then(task);
    const entry = { promise, startedAt: now };
    this.current = entry;
    promise.then(
      (value) => {
        if (this.current !== entry) return;
        this.current = null;
        this.cached = { value, completedAt: this.clock() };
      },
      () => {
        if (this.current === entry) this.current = null;
      },
    );
    return promise;
  }

  invalidate(): void {
    this.current = null;
    this.cached = null;
  }
}

export class GenerationSingleFlight<T> {
  current: { generation: number; promise: Promise<T>; startedAt: number } | null = null;

  constructor(
    private readonly maxInFlightMs: number = Number.POSITIVE_INFINITY,
    private readonly clock: Clock = systemClock,
  ) {}

  run(generation: number, task: () => Promise<T>): Promise<T> {
    const now = this.clock();
    const current = this.current;
    if (current && current.generation === generation && fresh(now - current.startedAt, this.maxInFlightMs)) {
      return current.promise;
    }
    const promise = Promise.resolve().then(task);
    const entry = { generation, promise, startedAt: now };
    this.current = entry;
    const forget = () => {
      if (this.current === entry) this.current = null;
    };
    promise.then(forget, forget);
    return promise;
  }

  has(generation: number): boolean {
    return this.current?.generation === generation;
  }

  pending(generation: number): Promise<T> | null {
    return this.current?.generation === generation ? this.current.promise : null;
  }
}

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** One task at a time; at most one waiting request, whose key the latest caller sets. */
export class LatestKeyRunner<K, T> {
  current: { key: K; promise: Promise<T>; startedAt: number } | null = null;
  pending: { key: K; task: (key: K) => Promise<T> } & Deferred<T> | null = null;

  constructor(
    private readonly maxInFlightMs: number = Number.POSITIVE_INFINITY,
    private readonly clock: Clock = systemClock,
  ) {}

  run(key: K, task: (key: K) => Promise<T>): Promise<T> {
    const now = this.clock();
    const current = this.current;
    if (current && !fresh(now - current.startedAt, this.maxInFlightMs)) {
      const abandoned = this.pending;
      this.pending = null;
      const promise = this.start(key, task);
      if (abandoned) abandoned.resolve(promise as unknown as T);
      return promise;
    }
    if (current && Object.is(current.key, key)) {
      const dropped = this.pending;
      this.pending = null;
      if (dropped) dropped.resolve(current.promise as unknown as T);
      return current.promise;
    }
    if (current) {
      if (this.pending) {
        this.pending.key = key;
        this.pending.task = task;
      } else {
        this.pending = { key, task, ...deferred<T>() };
      }
      return this.pending.promise;
    }
    return this.start(key, task);
  }

  private start(key: K, task: (key: K) => Promise<T>): Promise<T> {
    const promise = Promise.resolve().then(() => task(key));
    const entry = { key, promise, startedAt: this.clock() };
    this.current = entry;
    const after = () => {
      if (this.current !== entry) return;
      this.current = null;
      const waiting = this.pending;
      if (!waiting) return;
      this.pending = null;
      waiting.resolve(this.start(waiting.key, waiting.task) as unknown as T);
    };
    promise.then(after, after);
    return promise;
  }
}

export class KeyedSingleFlight<T> {
  active = new Map<string, Promise<T>>();

  run(first: unknown, second: unknown, task: () => Promise<T>): Promise<T> {
    const key = `${String(first)}\u0000${String(second)}`;
    const existing = this.active.get(key);
    if (existing) return existing;
    const promise = Promise.resolve().then(task);
    this.active.set(key, promise);
    const forget = () => {
      if (this.active.get(key) === promise) this.active.delete(key);
    };
    promise.then(forget, forget);
    return promise;
  }
}

export class UrlSingleFlight<T> {
  active: { url: string; promise: Promise<T> } | null = null;

  run(url: string, task: () => Promise<T>): Promise<T> {
    if (this.active && this.active.url === url) return this.active.promise;
    const promise = Promise.resolve().then(task);
    const entry = { url, promise };
    this.active = entry;
    const forget = () => {
      if (this.active === entry) this.active = null;
    };
    promise.then(forget, forget);
    return promise;
  }
}
