// The support export: the native side collects a redacted support bundle, which may take longer
// than the page waits. The result then arrives by "support-export://completed"; the tracker makes
// exactly one of the reply and the event present it. A saved bundle is revealed in the file
// manager, or its path copied when that fails.
import { invoke } from '../bridge/native_bridge';
import { ExclusiveRunner, RequestTracker } from '../core/gates';
import { systemClock, withTimeout, type Clock } from '../core/timeouts';
import { copyToClipboard } from '../devices/device_info';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { showToast } from '../shell/toast';
import { runBackgroundTask } from '../shell/wrappers';

export interface SupportExportResult {
  request_id: string;
  path: string | null;
  error: string | null;
}

export const SUPPORT_EXPORT_TIMEOUT_MS = 90_000;
export const EXPLORER_REVEAL_TIMEOUT_MS = 5_000;
export const DEFAULT_EXPORT_LABEL = '导出完整诊断包';
export const REVEAL_COMMAND = 'plugin:opener|reveal_item_in_dir';

const exportTracker = new RequestTracker<SupportExportResult>(8);
const revealGate = new ExclusiveRunner();
let requestCounter = 0;
let clock: Clock = systemClock;

/** Replaces the clock the request ids read (tests). */
export function setExportClock(next: Clock): void {
  clock = next;
}

/** The event's payload (or a reply turned into a result) as a result; null when it is not one. */
export function toExportResult(payload: unknown): SupportExportResult | null {
  if (!payload || typeof payload !== 'object') return null;
  const record = payload as Record<string, unknown>;
  if (typeof record.request_id !== 'string' || !record.request_id) return null;
  return {
    request_id: record.request_id,
    path: typeof record.path === 'string' && record.path ? record.path : null,
    error: typeof record.error === 'string' && record.error ? record.error : null,
  };
}

async function revealBundle(path: string): Promise<void> {
  try {
    await withTimeout(
      revealGate.run(() => invoke(REVEAL_COMMAND, { paths: [path] }), 'EXPLORER_REVEAL_IN_PROGRESS'),
      EXPLORER_REVEAL_TIMEOUT_MS,
      'EXPLORER_REVEAL_TIMEOUT',
    );
  } catch (error) {
    console.warn('[network-diagnostics] unable to reveal exported bundle:', redactText(error));
    if (!(await copyToClipboard(path, '诊断包路径'))) showToast('诊断包已保存，但无法自动打开文件夹或复制路径', true);
  }
}

/** Shows a result to the user: the failure, or the saved bundle in its folder. */
export async function presentExportResult(result: SupportExportResult): Promise<void> {
  if (result.error || !result.path) {
    showToast(`后台诊断包导出失败：${userErrorMessage(result.error ?? '未返回文件路径')}`, true);
    return;
  }
  showToast('诊断包已保存');
  await revealBundle(result.path);
}

/** Hands a result (reply or event) to the tracker; presents it when its export's wait had expired. */
export function completeSupportExport(payload: unknown): void {
  const result = toExportResult(payload);
  if (!result) return;
  const late = exportTracker.complete(result);
  if (late) runBackgroundTask('support-export-present', () => presentExportResult(late));
}

/** Exports the support bundle for a failure; `button` (optional) shows the progress. */
export async function exportSupportBundle(failure: string, button?: HTMLButtonElement | null, idleLabel = DEFAULT_EXPORT_LABEL): Promise<void> {
  if (exportTracker.busy) {
    showToast('诊断包仍在后台收集，完成后将自动打开位置', true);
    return;
  }
  requestCounter += 1;
  const requestId = `${clock()}-${requestCounter}`;
  if (!exportTracker.begin(requestId)) return;
  if (button) {
    button.disabled = true;
    button.textContent = '正在收集…';
  }
  try {
    const call = invoke<unknown>('export_connection_diagnostics', { requestId, failure });
    runBackgroundTask('support-export-settlement', async () => {
      let outcome: SupportExportResult;
      try {
        const path = await call;
        outcome = { request_id: requestId, path: typeof path === 'string' ? path : null, error: null };
      } catch (error) {
        outcome = { request_id: requestId, path: null, error: redactText(error) };
      }
      completeSupportExport(outcome);
    });
    let path: unknown;
    try {
      path = await withTimeout(call, SUPPORT_EXPORT_TIMEOUT_MS, 'SUPPORT_EXPORT_TIMEOUT');
    } catch (error) {
      if (errorText(error) === 'SUPPORT_EXPORT_TIMEOUT') {
        const early = exportTracker.timeout(requestId);
        if (early) await presentExportResult(early);
        else showToast('诊断包导出较慢，正在后台继续；完成后将自动打开位置', true);
      } else {
        exportTracker.settle(requestId);
        showToast(`导出失败：${userErrorMessage(error)}`, true);
      }
      return;
    }
    exportTracker.settle(requestId);
    await presentExportResult({ request_id: requestId, path: typeof path === 'string' && path ? path : null, error: null });
  } finally {
    if (button && button.isConnected) {
      button.disabled = false;
      button.textContent = idleLabel;
    }
  }
}

