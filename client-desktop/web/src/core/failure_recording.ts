// Deduplication and a bounded, self-healing write queue for client failure records.
import { type Clock, systemClock, isSafePositiveInteger } from './timeouts';

export const DEFAULT_DEDUP_WINDOW_MS = 300_000;
export const DEFAULT_DEDUP_MAX_KEYS = 64;

export type FailureWrite = (category: string, detail: string) => Promise<unknown> | unknown;

export class DedupRecorder {
  lastRecordedAt = new Map<string, number>();

  constructor(
    private readonly write: FailureWrite,
    private readonly clock: Clock = systemClock,
    private readonly dedupWindowMs = DEFAULT_DEDUP_WINDOW_MS,
    private readonly maxKeys = DEFAULT_DEDUP_MAX_KEYS,
  ) {}

  record(category: string, detail: string): boolean {
    const key = `${category}\u0000${detail}`;
    const now = this.clock();
    const last = this.lastRecordedAt.get(key);
    if (last !== undefined && last <= now && now - last < this.dedupWindowMs) return false;
    this.lastRecordedAt.delete(key);
    this.lastRecordedAt.set(key, now);
    while (this.lastRecordedAt.size > this.maxKeys) {
      const oldest = this.lastRecordedAt.keys().next().value as string;
      this.lastRecordedAt.delete(oldest);
    }
    this.write(category, detail);
    return true;
  }
}

export interface FailureWriteQueueOptions {
  write: FailureWrite;
  onWriteError: (error: unknown) => void;
  maxPending?: number;
  writeTimeoutMs?: number;
  maxDetachedWrites?: number;
}

export const OVERFLOW_CATEGORY = 'client-failure-overflow';

export class FailureWriteQueue {
  queue: { category: string; detail: string }[] = [];
  dropped = 0;
  drainPromise: Promise<void> | null = null;
  detachedWrites = 0;

  private readonly write: FailureWrite;
  private readonly onWriteError: (error: unknown) => void;
  private readonly maxPending: number;
  private readonly writeTimeoutMs: number;
  private readonly maxDetachedWrites: number;

  constructor(options: FailureWriteQueueOptions) {
    this.write = options.write;
    this.onWriteError = options.onWriteError;
    this.maxPending = options.maxPending ?? 32;
    this.writeTimeoutMs = options.writeTimeoutMs ?? Number.POSITIVE_INFINITY;
    this.maxDetachedWrites = options.maxDetachedWrites ?? 2;
    if (!isSafePositiveInteger(this.maxPending)) throw new RangeError('maxPending must be a positive safe integer');
    if (!(this.writeTimeoutMs > 0)) throw new RangeError('writeTimeoutMs must be positive');
    if (!isSafePositiveInteger(this.maxDetachedWrites)) {
      throw new RangeError('maxDetachedWrites must be a positive safe integer');
    }
  }

  submit(category: string, detail: string): boolean {
    if (this.queue.length >= this.maxPending) {
      this.dropped += 1;
      this.ensureDrain();
      return false;
    }
    this.queue.push({ category, detail });
    this.ensureDrain();
    return true;
  }

  flush(): Promise<void> {
    return this.drainPromise ?? Promise.resolve();
  }

  private hasWork(): boolean {
    return this.queue.length > 0 || this.dropped > 0;
  }

  private report(error: unknown): void {
    try {
      this.onWriteError(error);
    } catch {
      // A failing reporter must never break the queue.
    }
  }

  private ensureDrain(): void {
    if (this.drainPromise || !this.hasWork()) return;
    const drain = this.drain().finally(() => {
      if (this.drainPromise === drain) this.drainPromise = null;
      if (this.hasWork()) this.ensureDrain();
    });
    this.drainPromise = drain;
  }

  private async drain(): Promise<void> {
    while (this.hasWork()) {
      let record = this.queue.shift();
      if (!record) {
        record = {
          category: OVERFLOW_CATEGORY,
          detail: `${this.dropped} additional failure record(s) were coalesced while persistence was busy`,
        };
        this.dropped = 0;
      }
      if (this.detachedWrites >= this.maxDetachedWrites) {
        const suppressed = 1 + this.queue.length + this.dropped;
        this.queue = [];
        this.dropped = 0;
        this.report(new Error(`diagnostic persistence circuit open; ${suppressed} record(s) suppressed`));
        return;
      }
      await this.writeOne(record);
    }
  }

  private async writeOne(record: { category: string; detail: string }): Promise<void> {
    let write: Promise<unknown>;
    try {
      write = Promise.resolve(this.write(record.category, record.detail));
    } catch (error) {
      this.report(error);
      return;
    }
    if (!Number.isFinite(this.writeTimeoutMs)) {
      await write.catch((error: unknown) => this.report(error));
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const outcome = await new Promise<'done' | 'late'>((resolve) => {
      timer = setTimeout(() => resolve('late'), this.writeTimeoutMs);
      write.then(
        () => resolve('done'),
        (error: unknown) => {
          this.report(error);
          resolve('done');
        },
      );
    });
    clearTimeout(timer);
    if (outcome === 'done') return;
    this.detachedWrites += 1;
    this.report(new Error(`diagnostic persistence timed out after ${this.writeTimeoutMs}ms`));
    const settleDetached = () => {
      this.detachedWrites -= 1;
      this.ensureDrain();
    };
    write.then(settleDetached, settleDetached);
  }
}
