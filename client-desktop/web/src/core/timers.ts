// Timers that can be replaced safely, stall detection and one-time listener installation.
import { type Clock, systemClock, codeError } from './timeouts';

export class StallDetector {
  lastActivity: number | null = null;
  stallReported = false;

  constructor(
    private readonly thresholdMs: number,
    private readonly clock: Clock = systemClock,
  ) {}

  start(): void {
    this.touch();
  }

  touch(): void {
    this.lastActivity = this.clock();
    this.stallReported = false;
  }

  stop(): void {
    this.lastActivity = null;
    this.stallReported = false;
  }

  consumeStall(): boolean {
    if (this.lastActivity === null || this.stallReported) return false;
    const now = this.clock();
    if (now < this.lastActivity) {
      this.lastActivity = now;
      return false;
    }
    if (now - this.lastActivity < this.thresholdMs) return false;
    this.stallReported = true;
    return true;
  }
}

type TimerHandle = ReturnType<typeof setTimeout>;

export class ReplaceableTimer {
  timer: TimerHandle | null = null;
  generation = 0;

  constructor(
    private readonly setTimer: (action: () => void, ms: number) => TimerHandle = (action, ms) =>
      setTimeout(action, ms),
    private readonly clearTimer: (timer: TimerHandle) => void = (timer) => clearTimeout(timer),
  ) {}

  replace(ms: number, action: () => void): void {
    this.cancel();
    const generation = this.generation;
    this.timer = this.setTimer(() => {
      if (generation !== this.generation) return;
      this.timer = null;
      action();
    }, Math.max(0, ms));
  }

  cancel(): void {
    this.generation += 1;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }
}

export type Unlisten = () => void;

/** Installs one listener at most once; a registration that outlives its wait is undone. */
export class ListenerRegistration {
  generation = 0;
  inFlight: Promise<void> | null = null;
  activeCleanup: Unlisten | null = null;

  ensure(register: () => Promise<Unlisten>, timeoutMs: number, code: string): Promise<void> {
    if (this.activeCleanup) return Promise.resolve();
    if (!this.inFlight) {
      this.generation += 1;
      const generation = this.generation;
      const attempt = Promise.resolve()
        .then(register)
        .then((unlisten) => {
          if (this.generation === generation) {
            this.activeCleanup = unlisten;
          } else {
            unlisten();
          }
        });
      const settle = () => {
        if (this.generation === generation) this.inFlight = null;
      };
      attempt.then(settle, settle);
      this.inFlight = attempt;
    }
    const registration = this.inFlight;
    return new Promise<void>((resolve, reject) => {
      let done = false;
      const timer = setTimeout(() => {
        if (done) return;
        done = true;
        if (this.inFlight === registration && !this.activeCleanup) {
          this.generation += 1;
          this.inFlight = null;
        }
        reject(codeError(code));
      }, timeoutMs);
      registration.then(
        () => {
          if (done) return;
          done = true;
          clearTimeout(timer);
          resolve();
        },
        (error: unknown) => {
          if (done) return;
          done = true;
          clearTimeout(timer);
          reject(error);
        },
      );
    });
  }
}
