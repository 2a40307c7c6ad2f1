// Starting work without awaiting it.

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
