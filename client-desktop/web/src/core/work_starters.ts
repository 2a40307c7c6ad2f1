// Starting work without awaiting it, and the busy predicates shared by the flows.

/** Defers the task to the next microtask; a failure goes to `onError`. */
export function startUserWork(task: () => Promise<unknown> | unknown, onError: (error: unknown) => void): void {
  queueMicrotask(() => {
    let result: Promise<unknown>;
    try {
      result = Promise.resolve(task());
    } catch (error) {
      result = Promise.reject(error);
    }
    result.catch((error: unknown) => {
      try {
        onError(error);
      } catch {
        // The error handler's own failure is not the caller's concern.
      }
    });
  });
}

/** Runs the task at once; a synchronous throw or a rejection goes to `onError`. */
export function startBackgroundWork(
  task: () => Promise<unknown> | unknown,
  onError: (error: unknown) => void,
): void {
  const handle = (error: unknown) => {
    try {
      onError(error);
    } catch {
      // Ignored: failure handling must not throw into the caller.
    }
  };
  try {
    Promise.resolve(task()).catch(handle);
  } catch (error) {
    handle(error);
  }
}

export interface InteractiveWorkFlags {
  startupSessionReconciliation: boolean;
  oauthLaunchInProgress: boolean;
  oauthNativeStartPending: boolean;
  oauthCallbackInProgress: boolean;
  oauthBrowserWaiting: boolean;
  bootstrapRunning: boolean;
  userOperationBusy: boolean;
  updateOperationBusy: boolean;
}

export function isInteractiveWorkBusy(flags: InteractiveWorkFlags): boolean {
  return (
    flags.startupSessionReconciliation ||
    flags.oauthLaunchInProgress ||
    flags.oauthNativeStartPending ||
    flags.oauthCallbackInProgress ||
    flags.oauthBrowserWaiting ||
    flags.bootstrapRunning ||
    flags.userOperationBusy ||
    flags.updateOperationBusy
  );
}

export function isIdleApartFromUpdate(flags: InteractiveWorkFlags): boolean {
  return !isInteractiveWorkBusy({ ...flags, updateOperationBusy: false });
}

export function isConnectionButtonAllowedDuringUpdate(updateRunning: boolean, status: string): boolean {
  return !updateRunning || status === 'Connected' || status === 'Connecting';
}

/** The watchdog test of the native sign-in listener start. */
export function isListenerStartCurrent(started: boolean, rememberedAttempt: number, currentAttempt: number): boolean {
  return started && Number.isSafeInteger(rememberedAttempt) && rememberedAttempt > 0 && rememberedAttempt === currentAttempt;
}

export interface ZitiTunnelStatusLike {
  identity_present?: unknown;
  running?: unknown;
  pid?: unknown;
  lifecycle_busy?: unknown;
  network_enabled?: unknown;
  resolver_count?: unknown;
  process_cleanup_confirmed?: unknown;
}

export function isIdentityCleanupConfirmed(status: ZitiTunnelStatusLike | null | undefined): boolean {
  return (
    !!status &&
    status.identity_present === false &&
    status.running === false &&
    status.pid === null &&
    status.lifecycle_busy === false &&
    status.network_enabled === false &&
    status.resolver_count === 0 &&
    status.process_cleanup_confirmed === true
  );
}
