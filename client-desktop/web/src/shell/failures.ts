// Client failure records for the native failure history, and the page's global error handlers.
import { invoke } from '../bridge/native_bridge';
import { DedupRecorder, FailureWriteQueue } from '../core/failure_recording';
import { describeRuntimeError, redactText } from '../errors/redact';
import { DEBUG_STARTUP } from '../config/product';

export const FAILURE_DETAIL_LIMIT = 2000;
export const FAILURE_DEDUP_WINDOW_MS = 300_000;
export const FAILURE_DEDUP_MAX_KEYS = 64;
export const FAILURE_MAX_PENDING = 32;
export const FAILURE_WRITE_TIMEOUT_MS = 3000;
export const FAILURE_MAX_DETACHED_WRITES = 2;

const failureQueue = new FailureWriteQueue({
  write: (category, detail) => invoke('record_client_failure', { category, detail }),
  onWriteError: (error) => console.warn('[support] unable to persist client failure', redactText(error)),
  maxPending: FAILURE_MAX_PENDING,
  writeTimeoutMs: FAILURE_WRITE_TIMEOUT_MS,
  maxDetachedWrites: FAILURE_MAX_DETACHED_WRITES,
});

const failureDedup = new DedupRecorder(
  (category, detail) => failureQueue.submit(category, detail),
  () => Date.now(),
  FAILURE_DEDUP_WINDOW_MS,
  FAILURE_DEDUP_MAX_KEYS,
);

/** Queues one failure record for the native failure history. Never throws. */
export function recordClientFailure(category: string, error: unknown): void {
  try {
    const detail = redactText(error, FAILURE_DETAIL_LIMIT) || 'unknown client failure';
    failureDedup.record(category, detail);
  } catch {
    // Recording must never throw into its caller.
  }
}

/** Waits until the failure queue is idle (tests and orderly shutdown). */
export function flushClientFailures(): Promise<void> {
  return failureQueue.flush();
}

let globalHandlersInstalled = false;

export function installGlobalErrorHandlers(): void {
  if (globalHandlersInstalled) return;
  globalHandlersInstalled = true;
  window.addEventListener('error', (event: ErrorEvent) => {
    try {
      recordClientFailure(
        'webview-runtime-error',
        describeRuntimeError(event.error, event.message, event.lineno, event.colno),
      );
    } catch {
      // Swallowed: the handler must not raise a second error.
    }
  });
  window.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    try {
      recordClientFailure('webview-unhandled-rejection', event.reason);
    } catch {
      // Swallowed as above.
    }
  });
}

/** Clears the web view's session storage; answers whether that worked. */
export function clearSessionStorage(phase: string): boolean {
  try {
    window.sessionStorage.clear();
    return true;
  } catch (error) {
    console.warn(`[storage] unable to clear transient state during ${phase}`, redactText(error));
    recordClientFailure(`session-storage-${phase}`, error);
    return false;
  }
}

/** Start-up breadcrumb; active only in builds with VITE_DEBUG_STARTUP=1. */
export function startupDebugStage(stage: string, detail = ''): void {
  if (!DEBUG_STARTUP) return;
  const text = `startup-debug stage=${stage}${detail ? ` detail=${detail}` : ''}`;
  console.info(`[${text}]`);
  recordClientFailure('startup-debug', text);
}
