// The tunnel health score and the repair scheduler: when an unhealthy tunnel counts as
// recovering, and when a repair runs (back-off, deferral, parking, expedite).

export const HEALTH_SAMPLE_GAP_MS = 15_000;
export const HEALTH_RECOVERING_SCORE = 3;

export class TunnelHealthScore {
  failureScore = 0;
  recovering = false;
  lastSampleAtMs: number | null = null;

  observe(connected: boolean, healthy: boolean, now: number): { recovering: boolean; changed: boolean } {
    const before = this.recovering;
    const last = this.lastSampleAtMs;
    if (last !== null && (now < last || now - last > HEALTH_SAMPLE_GAP_MS)) {
      this.failureScore = 0;
      this.recovering = false;
    }
    this.lastSampleAtMs = now;
    if (connected && !healthy) {
      this.failureScore = Math.min(this.failureScore + 1, HEALTH_RECOVERING_SCORE);
    } else if (this.recovering) {
      this.failureScore = 0;
    } else {
      this.failureScore = Math.max(this.failureScore - 1, 0);
    }
    this.recovering = this.failureScore === HEALTH_RECOVERING_SCORE;
    return { recovering: this.recovering, changed: this.recovering !== before };
  }

  reset(): { changed: boolean } {
    const changed = this.recovering || this.failureScore > 0;
    this.failureScore = 0;
    this.recovering = false;
    this.lastSampleAtMs = null;
    return { changed };
  }

  /** Forgets transient failures; a recovering tunnel stays recovering. */
  rebaseAfterNetworkChange(): void {
    if (!this.recovering) this.failureScore = 0;
    this.lastSampleAtMs = null;
  }

  rebaseDuringLifecycleRepair(): void {
    this.rebaseAfterNetworkChange();
  }

  isRecovering(): boolean {
    return this.recovering;
  }
}

/** Grants one claim until rearmed. */
export class OneShotClaim {
  claimed = false;

  claim(): boolean {
    if (this.claimed) return false;
    this.claimed = true;
    return true;
  }

  rearm(): void {
    this.claimed = false;
  }
}

/** Tells the UI tunnel stats apart: healthy means the router, services, network and DNS are all up. */
export function isTunnelDataPlaneHealthy(stats: unknown): boolean {
  if (!stats || typeof stats !== 'object') return false;
  const s = stats as Record<string, unknown>;
  const services = s.services;
  return (
    s.router_connected === true &&
    Array.isArray(services) &&
    services.length > 0 &&
    services.every((name) => typeof name === 'string' && name !== '') &&
    s.network_enabled === true &&
    s.dns_healthy === true &&
    s.dns_ready_flushed === true
  );
}

export type RepairResult = 'handled' | 'retry' | 'defer' | 'park';

export const REPAIR_BASE_DELAY_MS = 15_000;
export const REPAIR_JITTER_MS = 3_000;
export const REPAIR_DEFER_MS = 1_000;
export const SOFT_EXPEDITE_WINDOW_MS = 15_000;

type TimerHandle = unknown;

export interface SchedulerEnvironment {
  setTimer(action: () => void, ms: number): TimerHandle;
  clearTimer(handle: TimerHandle): void;
  random(): number;
  now(): number;
}

export const browserSchedulerEnvironment: SchedulerEnvironment = {
  setTimer: (action, ms) => setTimeout(action, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  random: () => Math.random(),
  now: () => performance.now(),
};

export class RepairScheduler {
  timer: TimerHandle | null = null;
  running = false;
  runningGeneration: number | null = null;
  attempt = 0;
  generation = 0;
  expediteAfterRun = false;
  parked = false;
  wakeAfterRun = false;
  lastSoftExpediteAt: number | null = null;

  constructor(
    private readonly repair: () => Promise<RepairResult>,
    private readonly env: SchedulerEnvironment = browserSchedulerEnvironment,
  ) {}

  /** Arms the next retry with back-off: 15 s, 30 s, 60 s, then 120 s, each plus up to 3 s. */
  schedule(): void {
    if (this.parked || this.timer !== null) return;
    const delay = REPAIR_BASE_DELAY_MS * 2 ** Math.min(this.attempt, 3) + Math.floor(this.env.random() * REPAIR_JITTER_MS);
    this.attempt = Math.min(this.attempt + 1, 4);
    this.arm(delay);
  }

  runNowIfIdle(): void {
    if (this.parked || this.timer !== null) return;
    if (this.running) {
      if (this.runningGeneration !== this.generation) this.arm(REPAIR_DEFER_MS);
      return;
    }
    this.arm(0);
  }

  wakeParked(): void {
    if (this.parked) {
      this.parked = false;
      this.runNowIfIdle();
    } else if (this.running && this.runningGeneration === this.generation) {
      this.wakeAfterRun = true;
    }
  }

  expedite(hard: boolean): void {
    if (hard) {
      this.attempt = 0;
      this.lastSoftExpediteAt = null;
    }
    if (this.timer === null) {
      if (this.running && this.runningGeneration === this.generation) {
        if (hard || this.grantSoftExpedite()) this.expediteAfterRun = true;
      } else if (this.running) {
        this.arm(REPAIR_DEFER_MS);
      }
      return;
    }
    if (hard || this.grantSoftExpedite()) {
      this.clearPending();
      this.arm(0);
    }
  }

  cancel(): void {
    this.generation += 1;
    this.clearPending();
    this.attempt = 0;
    this.expediteAfterRun = false;
    this.parked = false;
    this.wakeAfterRun = false;
    this.lastSoftExpediteAt = null;
  }

  private grantSoftExpedite(): boolean {
    const now = this.env.now();
    if (Number.isFinite(now)) {
      const last = this.lastSoftExpediteAt;
      if (last !== null && now - last >= 0 && now - last < SOFT_EXPEDITE_WINDOW_MS) return false;
    }
    this.lastSoftExpediteAt = now;
    return true;
  }

  private clearPending(): void {
    if (this.timer !== null) this.env.clearTimer(this.timer);
    this.timer = null;
  }

  private arm(ms: number): void {
    const generation = this.generation;
    const handle = this.env.setTimer(() => {
      if (this.timer !== handle) return;
      this.timer = null;
      void this.fire(generation);
    }, ms);
    this.timer = handle;
  }

  private async fire(generation: number): Promise<void> {
    if (generation !== this.generation) return;
    if (this.running) {
      if (this.timer === null) this.arm(REPAIR_DEFER_MS);
      return;
    }
    this.running = true;
    this.runningGeneration = generation;
    let result: RepairResult;
    try {
      result = await this.repair();
    } catch {
      result = 'retry';
      if (generation === this.generation) {
        console.warn('[health] repair callback rejected unexpectedly; retrying with backoff');
      }
    }
    this.running = false;
    this.runningGeneration = null;
    if (generation !== this.generation) return;
    const expedite = this.expediteAfterRun;
    const wake = this.wakeAfterRun;
    this.expediteAfterRun = false;
    this.wakeAfterRun = false;
    if (result === 'park') {
      if (wake && this.timer === null) this.arm(0);
      else this.parked = true;
      return;
    }
    if (expedite && result !== 'handled' && this.timer === null) {
      this.arm(0);
      return;
    }
    if (this.timer !== null) return;
    if (result === 'defer') this.arm(REPAIR_DEFER_MS);
    else if (result === 'retry') this.schedule();
  }
}
