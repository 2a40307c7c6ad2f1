// Automatic reloads after a transient start-up failure: at most two per five minutes.
import { errorText } from '../errors/error_text';

export const POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE = 'POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE';
export const STARTUP_RECOVERY_KEY = 'corvane.startup-recovery.v1';
export const STARTUP_RECOVERY_WINDOW_MS = 300_000;
export const STARTUP_RECOVERY_DELAYS_MS = [1_500, 5_000] as const;
export const STARTUP_RECOVERY_TEXT_LIMIT = 256;

export interface StartupRecoveryState {
  attempts: number;
  windowStartedAt: number;
}

export function parseStartupRecoveryState(text: string | null): StartupRecoveryState | null {
  if (typeof text !== 'string' || text.length > STARTUP_RECOVERY_TEXT_LIMIT) return null;
  try {
    const value = JSON.parse(text) as Record<string, unknown> | null;
    if (!value || typeof value !== 'object') return null;
    const { attempts, windowStartedAt } = value;
    if (typeof attempts !== 'number' || !Number.isSafeInteger(attempts) || attempts < 0) return null;
    if (typeof windowStartedAt !== 'number' || !Number.isFinite(windowStartedAt) || windowStartedAt < 0) return null;
    return { attempts, windowStartedAt };
  } catch {
    return null;
  }
}

/** The automatic reload after a transient start-up failure: at most two per five minutes. */
export function planStartupRecovery(
  failure: unknown,
  stored: string | null,
  now: number = Date.now(),
  random: number = Math.random(),
): { delayMs: number; state: StartupRecoveryState } | null {
  if (!errorText(failure).includes(POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE)) return null;
  if (!Number.isFinite(now) || now < 0) return null;
  const previous = parseStartupRecoveryState(stored);
  let state: StartupRecoveryState;
  if (!previous) state = { attempts: 0, windowStartedAt: now };
  else if (now < previous.windowStartedAt) state = { attempts: previous.attempts, windowStartedAt: now };
  else if (now - previous.windowStartedAt < STARTUP_RECOVERY_WINDOW_MS) state = previous;
  else state = { attempts: 0, windowStartedAt: now };
  if (state.attempts >= STARTUP_RECOVERY_DELAYS_MS.length) return null;
  const clamped = Number.isFinite(random) ? Math.min(1, Math.max(0, random)) : 0;
  const delayMs = (STARTUP_RECOVERY_DELAYS_MS[state.attempts] as number) + Math.floor(clamped * 500);
  return { delayMs, state: { attempts: state.attempts + 1, windowStartedAt: state.windowStartedAt } };
}

