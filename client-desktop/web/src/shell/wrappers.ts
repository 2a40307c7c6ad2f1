// The two wrappers that every user action and every background task runs through.
import { startBackgroundWork, startUserWork } from '../core/work_starters';
import { errorText } from '../errors/error_text';
import { isStaleAuthError, redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { recordClientFailure } from './failures';
import { showToast } from './toast';

/** A connect attempt that a newer attempt or a sign-out cancelled. */
export function isConnectCancelled(error: unknown): boolean {
  return errorText(error).toLowerCase().includes('vpn connection attempt cancelled');
}

function isSilent(error: unknown): boolean {
  return isStaleAuthError(error) || isConnectCancelled(error);
}

export function runUserAction(actionName: string, operation: () => Promise<unknown> | unknown): void {
  startUserWork(operation, (error) => {
    if (isSilent(error)) return;
    recordClientFailure(`ui-action:${actionName}`, error);
    console.warn(`[ui] ${actionName} action failed`, redactText(error));
    showToast(`操作失败：${userErrorMessage(error)}`, true);
  });
}

export function runBackgroundTask(taskName: string, operation: () => Promise<unknown> | unknown): void {
  startBackgroundWork(operation, (error) => {
    if (isSilent(error)) return;
    recordClientFailure(`background:${taskName}`, error);
    console.warn(`[background] ${taskName} failed`, redactText(error));
  });
}
