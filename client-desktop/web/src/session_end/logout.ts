// Ending a signed-in session: the user's logout, the administrator's revocation, and the parts
// that the sign-in expiry and the environment switch share (the native logout, one run for the
// whole page, and the final browser clear that outlives the old session's token requests).
import { invoke } from '../bridge/native_bridge';
import { GenerationSingleFlight } from '../core/single_flight';
import { withTimeout, withTimeoutOrNull } from '../core/timeouts';
import { redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { clearBrowserTokens, pageControl } from '../auth/identity_client';
import {
  forgetSessionTokens,
  leaveSession,
  primaryTokenRequest,
  resetSessionState,
  stopAuthLifecycleTimer,
} from '../auth/session';
import { currentSessionGeneration, isCurrentSession, sessionState } from '../auth/session_state';
import { stopDashboardPolling } from '../auth/startup';
import { clearSessionStorage, recordClientFailure } from '../shell/failures';
import { flowHooks, NATIVE_LOGOUT_TIMEOUT_MS } from '../shell/flow_hooks';
import { escapeHtml, iconHtml } from '../shell/markup';
import { showPage } from '../shell/pages';
import { showToast } from '../shell/toast';
import { runBackgroundTask } from '../shell/wrappers';
import { modelTokenState } from '../tokens/model_token';
import { deviceState, forgetDisplayClaims, readDeviceIdentityInfo } from '../devices/device_info';

export const PENDING_REQUEST_SETTLE_MS = 750;
export const REVOKED_DEFAULT_REASON = '您的访问权限已被管理员吊销，请联系管理员';

const logoutFlight = new GenerationSingleFlight<void>();
const logoutButton = { busy: false };

export function isLocalLogoutRunning(): boolean {
  return logoutFlight.has(0);
}

/** The native part of every session ending; a logout already running is joined. */
export async function runNativeLogout(): Promise<void> {
  sessionState.signedIn = false;
  flowHooks.cancelConnectAttempts();
  resetSessionState();
  try {
    await withTimeout(
      logoutFlight.run(0, async () => {
        await invoke('logout');
      }),
      NATIVE_LOGOUT_TIMEOUT_MS,
      'LOGOUT_NATIVE_CLEANUP_TIMEOUT',
    );
  } finally {
    flowHooks.resetAnalytics();
  }
}

type Pending = Promise<unknown> | null | undefined;

/** Gives the old session's token requests 750 ms, clears the browser tokens once more; true: reload. */
export async function finalizeBrowserClear(pending: readonly Pending[], browserCleared = true): Promise<boolean> {
  const requests = pending.filter((request): request is Promise<unknown> => !!request);
  let confirmed = true;
  if (requests.length > 0) {
    const settled = Promise.allSettled(requests).then(() => true);
    confirmed = (await withTimeoutOrNull(settled, PENDING_REQUEST_SETTLE_MS)) === true;
  }
  const cleared = await clearBrowserTokens('LOGTO_FINAL_CLEAR_TIMEOUT');
  return !confirmed || !browserCleared || !cleared;
}

/** The latest primary and model token requests while they run (noted before a session reset). */
export function pendingTokenRequests(): Pending[] {
  return [primaryTokenRequest.current?.promise ?? null, modelTokenState.inFlight];
}

function endSessionLocally(): void {
  forgetSessionTokens();
  forgetDisplayClaims();
  stopDashboardPolling();
}

// ---------------------------------------------------------------- the user's logout

export async function signOutUser(): Promise<void> {
  if (logoutButton.busy) return void showToast('正在退出，请稍候…');
  logoutButton.busy = true;
  sessionState.signedIn = false;
  const pending = pendingTokenRequests();
  const button = document.getElementById('btn-logout') as HTMLButtonElement | null;
  const former = button?.innerHTML ?? null;
  if (button) {
    button.disabled = true;
    button.innerHTML = `${iconHtml('progress_activity')} <span>正在退出…</span>`;
  }
  flowHooks.cancelConnectAttempts();
  resetSessionState();
  try {
    flowHooks.resetTunnelHealth();
    stopAuthLifecycleTimer();
    forgetSessionTokens();
    const browserCleared = await clearBrowserTokens('LOGTO_LOGOUT_CLEAR_TIMEOUT');
    if (!browserCleared) recordClientFailure('logout-browser-session', 'LOGTO_LOGOUT_CLEAR_TIMEOUT');
    let nativeFailure: unknown = null;
    try {
      await runNativeLogout();
    } catch (error) {
      nativeFailure = error ?? 'LOGOUT_FAILED';
    }
    let reload: boolean;
    try {
      reload = await finalizeBrowserClear(pending, browserCleared);
    } catch (error) {
      recordClientFailure('logout-browser-session-finalize', error);
      reload = true;
    }
    clearSessionStorage('logout');
    endSessionLocally();
    showPage('login');
    if (reload) return pageControl.reload();
    if (nativeFailure !== null) {
      recordClientFailure('logout-cleanup', nativeFailure);
      showToast(`已退出登录，但 VPN 清理未完全确认: ${userErrorMessage(nativeFailure)}`, true);
    } else {
      showToast('已退出登录');
    }
  } catch (error) {
    recordClientFailure('logout', error);
    showToast(`退出失败: ${userErrorMessage(error)}`, true);
  } finally {
    logoutButton.busy = false;
    if (button && button.isConnected) {
      button.disabled = false;
      if (former !== null) button.innerHTML = former;
    }
  }
}

// ---------------------------------------------------------------- revocation

/** The banner with the message as plain text and, when known, the device's short ID. */
export function showRevokeBanner(message: string, shortId?: string | null): void {
  let banner = document.getElementById('revoke-banner');
  if (!banner) {
    banner = document.createElement('div');
    banner.id = 'revoke-banner';
    banner.className = 'revoke-banner';
    document.body.appendChild(banner);
  }
  const support = shortId ? `<p class="revoke-banner-support">设备短 ID：<strong>${escapeHtml(shortId)}</strong></p>` : '';
  banner.innerHTML = `<div class="revoke-banner-card"><p class="revoke-banner-title">访问已被吊销</p><p class="revoke-banner-body"></p>${support}<button id="revoke-banner-dismiss" class="revoke-banner-btn" type="button">我知道了</button></div>`;
  const body = banner.querySelector('.revoke-banner-body');
  if (body) body.textContent = message;
  banner.classList.add('visible');
  const target = banner;
  banner.querySelector('#revoke-banner-dismiss')?.addEventListener('click', () => target.classList.remove('visible'), { once: true });
}

async function revoke(reason: string): Promise<void> {
  const kept = deviceState.identity;
  const pending = pendingTokenRequests();
  leaveSession();
  const message = userErrorMessage(reason);
  showRevokeBanner(message, kept?.short_machine_id);
  showToast(message, true);
  const browserCleared = await clearBrowserTokens('LOGTO_REVOKE_CLEAR_TIMEOUT');
  try {
    await runNativeLogout();
  } catch (error) {
    console.warn('[auth] native logout after revocation failed', redactText(error));
  }
  const revoked = currentSessionGeneration();
  let reload: boolean;
  try {
    reload = await finalizeBrowserClear(pending, browserCleared);
  } catch {
    reload = true;
  }
  clearSessionStorage('revoked');
  endSessionLocally();
  showPage('login');
  if (reload) return pageControl.reload();
  if (kept?.short_machine_id) return;
  runBackgroundTask('revocation-support', async () => {
    const identity = await readDeviceIdentityInfo();
    const banner = document.getElementById('revoke-banner');
    if (!identity?.short_machine_id || sessionState.signedIn || !isCurrentSession(revoked)) return;
    if (!banner?.classList.contains('visible')) return;
    showRevokeBanner(message, identity.short_machine_id);
  });
}

/** Runs the revocation in the background; every failure still leaves the page signed out. */
export function dispatchRevocation(reason: string): void {
  runBackgroundTask('revocation-dispatch', async () => {
    try {
      await revoke(reason || REVOKED_DEFAULT_REASON);
    } catch (error) {
      sessionState.signedIn = false;
      flowHooks.cancelConnectAttempts();
      resetSessionState();
      flowHooks.resetTunnelHealth();
      stopAuthLifecycleTimer();
      recordClientFailure('revocation-runtime', error);
      console.warn('[auth] revocation cleanup failed', redactText(error));
      showPage('login');
      showToast(`${userErrorMessage(reason || REVOKED_DEFAULT_REASON)}；本地清理未完全确认，请重启客户端`, true);
    }
  });
}
