// Native event listeners, installed once each and retried without end when registration fails.
import { isClientReplaced, listen, type EventHandler } from '../bridge/native_bridge';
import { ListenerRegistration, type Unlisten } from '../core/timers';
import { listenerRetryDelay } from '../core/timeouts';
import { redactText } from '../errors/redact';
import { recordClientFailure } from './failures';
import { showToast } from './toast';
import { runBackgroundTask } from './wrappers';

export const LISTENER_ATTEMPT_TIMEOUT_MS = 5000;
export const LISTENER_TOAST_ATTEMPT = 4;

const registrations = new Map<string, ListenerRegistration>();
let listenerToastShown = false;

function shouldLog(attempt: number): boolean {
  return attempt <= 5 || attempt % 120 === 0;
}

/** Registers `register` for the event, retrying after listenerRetryDelay until it succeeds. */
export function registerEventListener(eventName: string, register: () => Promise<Unlisten>): void {
  let registration = registrations.get(eventName);
  if (!registration) {
    registration = new ListenerRegistration();
    registrations.set(eventName, registration);
  }
  const owned = registration;
  const attempt = (index: number) => {
    runBackgroundTask(`runtime-listener:${eventName}`, async () => {
      try {
        await owned.ensure(register, LISTENER_ATTEMPT_TIMEOUT_MS, `RUNTIME_LISTENER_TIMEOUT:${eventName}`);
      } catch (error) {
        // A replaced client never comes back: nothing to retry, nothing to record.
        if (isClientReplaced()) return;
        const n = index + 1;
        recordClientFailure(`event-listener:${eventName}`, error);
        if (shouldLog(n)) console.warn(`[event] failed to register ${eventName} (attempt ${n})`, redactText(error));
        if (n === LISTENER_TOAST_ATTEMPT && !listenerToastShown) {
          listenerToastShown = true;
          showToast(`系统事件监听暂未就绪（${eventName}），客户端将继续自动恢复`, true);
        }
        setTimeout(() => attempt(n), listenerRetryDelay(n, eventName));
      }
    });
  };
  attempt(0);
}

/** Listens to a native event through the command bridge, with retries. */
export function listenNativeEvent<T>(eventName: string, handler: EventHandler<T>): void {
  registerEventListener(eventName, () => listen<T>(eventName, handler));
}
