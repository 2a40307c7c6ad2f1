// Gates that refuse, queue or coalesce concurrent work of one kind.
import { codeError, isSafePositiveInteger } from './timeouts';

export class RequestTracker<R extends { request_id?: unknown }> {
  pending = new Set<string>();
  timedOut = new Set<string>();
  completed = new Map<string, R>();

  constructor(private readonly maxTracked = 8) {
    if (!isSafePositiveInteger(maxTracked)) throw new RangeError('maxTracked must be a positive safe integer');
  }

  begin(id: string): boolean {
    if (!id || this.pending.has(id)) return false;
    while (this.pending.size >= this.maxTracked) {
      const oldest = this.pending.values().next().value as string;
      this.settle(oldest);
    }
    this.pending.add(id);
    return true;
  }

  complete(result: R): R | null {
    const id = typeof result?.request_id === 'string' ? result.request_id : '';
    if (!id || !this.pending.has(id)) return null;
    if (this.timedOut.has(id)) {
      this.settle(id);
      return result;
    }
    this.completed.set(id, result);
    return null;
  }

  timeout(id: string): R | null {
    if (!this.pending.has(id)) return null;
    const stored = this.completed.get(id);
    if (stored !== undefined) {
      this.settle(id);
      return stored;
    }
    this.timedOut.add(id);
    return null;
  }

  settle(id: string): void {
    this.pending.delete(id);
    this.timedOut.delete(id);
    this.completed.delete(id);
  }

  get busy(): boolean {
    return this.pending.size > 0;
  }
}

export class GenerationRequestGate {
  activeGeneration: number | null = null;
  pending: { generation: number; force: boolean } | null = null;

  request(generation: number, force: boolean): boolean {
    if (this.activeGeneration === null) {
      this.activeGeneration = generation;
      return true;
    }
    const floor = this.pending ? this.pending.generation : this.activeGeneration;
    if (generation < floor) return false;
    if (this.pending && this.pending.generation === generation) {
      this.pending.force = this.pending.force || force;
    } else {
      this.pending = { generation, force };
    }
    return false;
  }

  finish(generation: number): { generation: number; force: boolean } | null {
    if (this.activeGeneration !== generation) return null;
    this.activeGeneration = null;
    const next = this.pending;
    this.pending = null;
    return next;
  }

  get busy(): boolean {
    return this.activeGeneration !== null;
  }
}

export class SerialQueue {
  tail: Promise<unknown> = Promise.resolve();

  run<T>(task: () => Promise<T>): Promise<T> {
    const result = this.tail.then(task, task);
    this.tail = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }
}

export class ExclusiveRunner {
  active = false;

  run<T>(task: () => Promise<T> | T, code: string): Promise<T> {
    if (this.active) return Promise.reject(codeError(code));
    this.active = true;
    let result: Promise<T>;
    try {
      result = Promise.resolve(task());
    } catch (error) {
      result = Promise.reject(error);
    }
    return result.finally(() => {
      this.active = false;
    });
  }

  get busy(): boolean {
    return this.active;
  }
}

export class OwnershipToken {
  sequence = 0;
  owner: number | null = null;

  acquire(): number | null {
    if (this.owner !== null) return null;
    this.sequence += 1;
    this.owner = this.sequence;
    return this.owner;
  }

  isCurrent(token: number): boolean {
    return this.owner !== null && this.owner === token;
  }

  release(token: number): boolean {
    if (!this.isCurrent(token)) return false;
    this.owner = null;
    return true;
  }

  invalidate(): void {
    this.sequence += 1;
    this.owner = null;
  }

  get busy(): boolean {
    return this.owner !== null;
  }
}

export class TrailingTrigger {
  active: Promise<void> | null = null;
  trailing = false;

  trigger(task: () => Promise<unknown>): Promise<void> {
    if (this.active) {
      this.trailing = true;
      return this.active;
    }
    const rounds = async () => {
      do {
        this.trailing = false;
        await task();
      } while (this.trailing);
    };
    const promise = rounds().finally(() => {
      this.active = null;
      this.trailing = false;
    });
    this.active = promise;
    return promise;
  }
}

export class CapacityLimiter {
  active = 0;

  constructor(
    private readonly capacity: number,
    private readonly overloadCode: string,
  ) {
    if (!isSafePositiveInteger(capacity)) throw new RangeError('capacity must be a positive safe integer');
    if (!overloadCode) throw new RangeError('overloadCode must not be empty');
  }

  acquire(): () => void {
    if (this.active >= this.capacity) throw codeError(this.overloadCode);
    this.active += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.active -= 1;
    };
  }

  get size(): number {
    return this.active;
  }
}
