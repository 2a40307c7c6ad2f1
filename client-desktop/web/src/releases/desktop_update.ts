// The desktop update: downloads and installs the updater's pending package with progress, stall
// and time-out handling, then restarts the client. One install at a time; the native install call
// keeps its gate until it really ends, even after the page stopped waiting for it. Every attempt
// has its number; progress events of an earlier attempt are ignored.
import { isInteractiveWorkBusy } from '../auth/session_state';
import { invoke } from '../bridge/native_bridge';
import { ExclusiveRunner } from '../core/gates';
import { GenerationSingleFlight } from '../core/single_flight';
import { type Clock, downloadProgressLabel, systemClock, withTimeout } from '../core/timeouts';
import { StallDetector } from '../core/timers';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { openExternalUrl } from '../apps/external_url';
import { showToast } from '../shell/toast';
import { releaseState, setDownloadLabel } from './release_status';

export const UPDATER_INSTALL_COMMAND = 'plugin:updater|download_and_install';
export const PROCESS_RESTART_COMMAND = 'plugin:process|restart';
export const UPDATER_PROGRESS_EVENT = 'updater://download-progress';
export const UPDATER_INSTALL_TIMEOUT_MS = 600_000;
export const UPDATE_OPERATION_TIMEOUT_MS = 900_000;
export const RELAUNCH_TIMEOUT_MS = 10_000;
export const STALL_THRESHOLD_MS = 30_000;
export const STALL_CHECK_INTERVAL_MS = 5_000;

export const UNCONFIRMED_CODES: readonly string[] = ['DESKTOP_UPDATE_OPERATION_TIMEOUT', 'DESKTOP_UPDATE_NATIVE_INSTALL_IN_PROGRESS'];

export interface UpdaterProgress {
  progressId?: unknown;
  event?: unknown;
  data?: { contentLength?: unknown; chunkLength?: unknown } | null;
}

let clock: Clock = systemClock;
/** Replaces the stall detector's clock (tests). */
export function setUpdateClock(next: Clock): void {
  clock = next;
  install.stall = new StallDetector(STALL_THRESHOLD_MS, () => clock());
}

// A page load's own prefix, so that events of an earlier page's install never match this page's.
const PAGE_PREFIX = Math.random().toString(36).slice(2, 10);

const install = {
  attempt: 0,
  total: 0,
  downloaded: 0,
  stall: new StallDetector(STALL_THRESHOLD_MS, () => clock()),
  stallTimer: null as ReturnType<typeof setInterval> | null,
  gate: new GenerationSingleFlight<void>(),
  nativeGate: new ExclusiveRunner(),
};

function progressId(attempt: number): string {
  return `${PAGE_PREFIX}-${attempt}`;
}

/** True while an install runs or its native call has not ended. */
export function isUpdateInProgress(): boolean {
  return install.gate.has(0) || install.nativeGate.busy;
}

function stopStallWatch(): void {
  install.stall.stop();
  if (install.stallTimer !== null) clearInterval(install.stallTimer);
  install.stallTimer = null;
}

function startStallWatch(): void {
  stopStallWatch();
  install.stall.start();
  install.stallTimer = setInterval(() => {
    if (!install.stall.consumeStall()) return;
    setDownloadLabel('网络较慢，等待恢复');
    showToast('更新下载暂时没有进度，将继续等待网络恢复', true);
  }, STALL_CHECK_INTERVAL_MS);
}

/** A progress event of the native install; only the current attempt's count. */
export function onUpdaterProgress(payload: unknown): void {
  if (!payload || typeof payload !== 'object') return;
  const progress = payload as UpdaterProgress;
  if (install.attempt === 0 || progress.progressId !== progressId(install.attempt)) return;
  install.stall.touch();
  const data = progress.data && typeof progress.data === 'object' ? progress.data : {};
  if (progress.event === 'Started') {
    const length = Number(data.contentLength);
    install.total = Number.isFinite(length) && length > 0 ? length : 0;
    install.downloaded = 0;
    setDownloadLabel('下载中');
  } else if (progress.event === 'Progress') {
    const step = downloadProgressLabel(install.downloaded, Number(data.chunkLength), install.total);
    install.downloaded = step.downloaded;
    setDownloadLabel(step.label);
  } else if (progress.event === 'Finished') {
    install.stall.stop();
    setDownloadLabel('安装中');
  }
}

function endAttempt(): void {
  install.attempt += 1;
}

async function openDownloadPage(): Promise<void> {
  const status = releaseState.status;
  const url = status?.download_url || status?.release_notes_url || '';
  if (!url) return;
  try {
    await openExternalUrl(url);
  } catch (error) {
    showToast(`无法打开下载地址：${userErrorMessage(error)}`, true);
  }
}

async function runInstall(): Promise<void> {
  const pending = releaseState.pendingPackage;
  if (!pending) {
    await openDownloadPage();
    return;
  }
  install.attempt += 1;
  const attempt = install.attempt;
  install.total = 0;
  install.downloaded = 0;
  setDownloadLabel('下载中');
  startStallWatch();
  try {
    await withTimeout(
      install.nativeGate.run(
        () => invoke(UPDATER_INSTALL_COMMAND, { rid: pending.rid, progressId: progressId(attempt), timeout: UPDATER_INSTALL_TIMEOUT_MS }),
        'DESKTOP_UPDATE_NATIVE_INSTALL_IN_PROGRESS',
      ),
      UPDATE_OPERATION_TIMEOUT_MS,
      'DESKTOP_UPDATE_OPERATION_TIMEOUT',
    );
  } catch (error) {
    if (install.attempt !== attempt) return;
    stopStallWatch();
    endAttempt();
    if (UNCONFIRMED_CODES.includes(errorText(error))) {
      console.warn('[release] update result remains unconfirmed after hard deadline');
      setDownloadLabel('请检查安装状态');
      showToast('更新安装状态尚未确认，请检查系统安装窗口并手动重启；请勿重复安装', true);
      return;
    }
    console.warn('[release] update install failed:', redactText(error));
    showToast(`更新失败：${userErrorMessage(error)}`, true);
    setDownloadLabel(null);
    return;
  }
  endAttempt();
  stopStallWatch();
  setDownloadLabel('正在重启');
  try {
    await withTimeout(invoke(PROCESS_RESTART_COMMAND), RELAUNCH_TIMEOUT_MS, 'DESKTOP_RELAUNCH_TIMEOUT');
  } catch (error) {
    console.warn('[release] update installed but relaunch failed:', redactText(error));
    setDownloadLabel('请手动重启');
    showToast('更新已安装，请手动退出并重新打开客户端', true);
  }
}

/** Installs the pending update, or opens the download page when the updater offers none. */
export async function installDesktopUpdate(): Promise<void> {
  if (isInteractiveWorkBusy() && !isUpdateInProgress()) {
    showToast('登录或连接操作正在进行，请完成后再更新', true);
    return;
  }
  await install.gate.run(0, runInstall);
}
