// Start-up of the interface: pages, native event listeners, the decision whether the user is still
// signed in, the session entry, the foreground check, dashboard polling and start-up recovery.
import { invalidateProbes, readProbe, type VpnState } from '../bridge/connection_commands';
import { invoke, isClientReplaced } from '../bridge/native_bridge';
import { withTimeout } from '../core/timeouts';
import { BUILD_VERSION } from '../config/product';
import { defaultVpnState } from '../connection/state';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { escapeHtml, loadLottiePlayer } from '../shell/markup';
import { installGlobalErrorHandlers, recordClientFailure } from '../shell/failures';
import { flowHooks } from '../shell/flow_hooks';
import { listenNativeEvent } from '../shell/events';
import { bindHubAnimationLoad } from '../shell/hub_animation';
import { renderPages, setDisplayVersion, showPage } from '../shell/pages';
import { showToast } from '../shell/toast';
import { runBackgroundTask, runUserAction } from '../shell/wrappers';
import {
  planStartupRecovery,
  POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE,
  STARTUP_RECOVERY_KEY,
} from './startup_recovery';
import { pageControl, readClientAuthenticated, waitForPaint } from './identity_client';
import { isIdentityProviderConfigured } from './identity_config';
import {
  beginStartupReconciliation,
  clearRejectedPrimaryLogin,
  endStartupReconciliation,
  expireSession,
  getPrimaryAccessToken,
  isLogoutInProgress,
  isStartupEpochCurrent,
  reconcileAuthLifecycle,
  setDashboardPollingStop,
  startAuthLifecycleTimer,
  watchStartupTokenSync,
} from './session';
import {
  classifySession,
  currentSessionGeneration,
  isInteractiveWorkBusy,
  probeNativeAuthenticated,
  sessionState,
  type TriState,
} from './session_state';

export const APP_VERSION_TIMEOUT_MS = 2_000;

export const startupState = {
  complete: false,
  displayVersion: BUILD_VERSION,
  vpnState: { status: 'Disconnected' } as VpnState,
};

function removeRecoveryKey(): void {
  try {
    window.sessionStorage.removeItem(STARTUP_RECOVERY_KEY);
  } catch {
    // Ignored: the record only counts automatic reloads.
  }
}

// ---------------------------------------------------------------- foreground check and polling

const foreground = {
  timer: null as ReturnType<typeof setTimeout> | null,
  pendingForce: false,
  analyticsInitialised: false,
};

export function scheduleForegroundCheck(delayMs = 1_500, force = false): void {
  if (isClientReplaced()) return;
  if (force) foreground.pendingForce = true;
  if (foreground.timer !== null) return;
  foreground.timer = setTimeout(() => {
    foreground.timer = null;
    // Armed before the page learnt that its client was replaced: it reaches out no more.
    if (isClientReplaced()) return;
    if (isInteractiveWorkBusy()) {
      scheduleForegroundCheck(2_000);
      return;
    }
    if (!foreground.analyticsInitialised) {
      foreground.analyticsInitialised = true;
      try {
        flowHooks.initAnalytics();
      } catch (error) {
        console.warn('[analytics] initialization failed:', redactText(error));
      }
    }
    const forced = foreground.pendingForce;
    foreground.pendingForce = false;
    flowHooks.runReleaseCheck(forced).catch((error: unknown) => {
      console.warn('[release] startup check failed:', redactText(error));
    });
  }, delayMs);
}

export function abortRunningReleaseCheck(): void {
  flowHooks.abortRunningReleaseCheck();
}

const polling = { timer: null as ReturnType<typeof setInterval> | null, periodMs: 0 };

export function setDashboardPollInterval(periodMs: number): void {
  if (polling.timer !== null && polling.periodMs === periodMs) return;
  stopDashboardPolling();
  polling.periodMs = periodMs;
  polling.timer = setInterval(() => flowHooks.requestDashboardRefresh('timer'), periodMs);
}

export function startDashboardPolling(): void {
  setDashboardPollInterval(5_000);
}

export function isDashboardPolling(): boolean {
  return polling.timer !== null;
}

export function stopDashboardPolling(): void {
  if (polling.timer !== null) clearInterval(polling.timer);
  polling.timer = null;
  polling.periodMs = 0;
}

setDashboardPollingStop(stopDashboardPolling);

// ---------------------------------------------------------------- session entry

export interface EnterSessionOptions {
  expectedFrontendAuthGeneration?: number;
  startupSessionEpoch?: number;
  forceConnect?: boolean;
}

/** Enters the signed-in session; throws POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE when it cannot be confirmed yet. */
export async function enterSession(options: EnterSessionOptions = {}): Promise<void> {
  const expected = options.expectedFrontendAuthGeneration ?? currentSessionGeneration();
  const epoch = options.startupSessionEpoch;
  const valid = () => currentSessionGeneration() === expected && (epoch === undefined || isStartupEpochCurrent(epoch));
  if (!valid()) return;
  if (flowHooks.isUpdateInstalling()) {
    showPage('login');
    showToast('客户端正在更新，请等待安装完成后再进入', true);
    return;
  }
  if (flowHooks.isBelowMinimumVersion()) {
    showPage('login');
    return;
  }
  const token = await getPrimaryAccessToken({ syncNative: true });
  if (!valid()) return;
  let native: TriState = 'unknown';
  let client: TriState = 'unknown';
  if (!token) {
    native = await probeNativeAuthenticated();
    if (!valid()) return;
    client = await readClientAuthenticated().then(
      (value): TriState => value,
      (): TriState => 'unknown',
    );
    if (!valid()) return;
  }
  const session = classifySession(token !== null, native, client);
  if (session === 'expired') {
    await expireSession();
    showToast('登录已过期，请重新登录', true);
    return;
  }
  if (session === 'temporarily-unavailable') throw new Error(POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE);
  sessionState.signedIn = true;
  startAuthLifecycleTimer();
  showPage('home');
  flowHooks.requestDashboardRefresh('session-entry');
  startDashboardPolling();
  flowHooks.syncAnalyticsIdentity();
  runBackgroundTask('llm-token-post-login', () => flowHooks.getModelAccessToken({ syncNative: true }));
  if (!valid()) return;
  await flowHooks.runBootstrap({ forceConnect: options.forceConnect ?? false });
}

// ---------------------------------------------------------------- native events

let startOAuthListener: () => Promise<void> = async () => undefined;
/** The browser sign-in hands start-up its "oauth://url" subscription. */
export function setOAuthListenerStarter(start: () => Promise<void>): void {
  startOAuthListener = start;
}

function registerNativeListeners(): void {
  listenNativeEvent<{ reason?: string } | null>('ziti://revoked', (event) => {
    const reason = typeof event.payload?.reason === 'string' && event.payload.reason ? event.payload.reason : '';
    flowHooks.onRevoked(reason || '您的访问权限已被管理员吊销，请联系管理员');
  });
  listenNativeEvent('app://store-launch-requested', () => {
    runBackgroundTask('store-launch-event', () => flowHooks.onStoreLaunchRequested());
  });
  listenNativeEvent('app://harness-setup-requested', () => {
    runBackgroundTask('harness-setup-event', () => flowHooks.onHarnessSetupRequested());
  });
  listenNativeEvent('vpn://state', (event) => {
    if (event.payload !== null && event.payload !== undefined && sessionState.signedIn) {
      flowHooks.requestDashboardRefresh('native-state-event');
    }
  });
  listenNativeEvent('vpn://connect-progress', (event) => {
    if (event.payload !== null && event.payload !== undefined && sessionState.signedIn) flowHooks.onConnectProgress(event.payload);
  });
  listenNativeEvent('ziti://reenroll-required', () => {
    if (!sessionState.signedIn) {
      console.info('[event] ignored stale ziti://reenroll-required outside authenticated session');
      return;
    }
    console.info('[event] ziti://reenroll-required — re-running bootstrap');
    runBackgroundTask('reenroll-required-bootstrap', () => flowHooks.runBootstrap({ forceConnect: false }));
  });
  listenNativeEvent<unknown>('app://quit-failed', (event) => {
    recordClientFailure('tray-quit', event.payload);
    showToast(`无法安全退出：${userErrorMessage(event.payload)}；请重试或导出诊断日志`, true);
  });
  listenNativeEvent('support-export://completed', (event) => flowHooks.onSupportExportCompleted(event.payload));
  listenNativeEvent('auth://refresh-required', () => {
    runBackgroundTask('auth-lifecycle-native', () => reconcileAuthLifecycle('native'));
  });
  listenNativeEvent('cvcli://token-request', (event) => {
    runBackgroundTask('cvcli-token-request', () => flowHooks.onTokenRequest(event.payload));
  });
}

// ---------------------------------------------------------------- start-up

async function readLogoutInProgress(): Promise<boolean> {
  try {
    return await isLogoutInProgress();
  } catch (error) {
    recordClientFailure('startup-logout-state-probe', error);
    return true;
  }
}

async function readStartupVpnState(): Promise<VpnState> {
  try {
    invalidateProbes(['vpnState']);
    const reply = await readProbe<VpnState>('vpnState');
    return { ...defaultVpnState, ...(reply && typeof reply === 'object' ? reply : {}) };
  } catch {
    return { ...defaultVpnState };
  }
}

/** The browser side's session, with a forced token synchronisation when it holds one. */
async function readBrowserSession(native: TriState): Promise<{ client: TriState; token: string | null }> {
  if (!isIdentityProviderConfigured()) return { client: false, token: null };
  if (native === true) return { client: 'unknown', token: null };
  try {
    const client = await readClientAuthenticated();
    if (!client) return { client: false, token: null };
    const token = await watchStartupTokenSync(getPrimaryAccessToken({ force: true, syncNative: true }));
    return { client: true, token };
  } catch {
    return { client: 'unknown', token: null };
  }
}

async function runStartup(epoch: number): Promise<void> {
  const current = () => isStartupEpochCurrent(epoch);
  installGlobalErrorHandlers();
  try {
    const version = await withTimeout(invoke<string>('plugin:app|version'), APP_VERSION_TIMEOUT_MS, 'APP_VERSION_PROBE_TIMEOUT');
    if (typeof version === 'string' && version) startupState.displayVersion = version;
  } catch (error) {
    console.warn('[release] failed to read package version:', redactText(error));
  }
  if (!current()) return;
  renderPages();
  bindHubAnimationLoad();
  setDisplayVersion(startupState.displayVersion);
  showPage('login');
  // The login page's logo is the first animation that plays.
  runBackgroundTask('lottie-player', loadLottiePlayer);
  window.addEventListener('focus', () => scheduleForegroundCheck(0));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') scheduleForegroundCheck(0);
  });
  startOAuthListener().catch((error: unknown) => {
    console.warn('[oauth] callback listener initialization delayed', redactText(error));
  });
  scheduleForegroundCheck(1_500, true);
  registerNativeListeners();

  const logoutRunning = await readLogoutInProgress();
  if (!current()) return;
  if (logoutRunning) {
    sessionState.signedIn = false;
    showPage('login');
    flowHooks.renderReleaseBanners();
    return;
  }
  startupState.vpnState = await readStartupVpnState();
  if (!current()) return;
  const native = await probeNativeAuthenticated();
  if (!current()) return;
  const browser = await readBrowserSession(native);
  if (!current()) return;
  const nativeAnswer: TriState = browser.token ? true : native;
  const session = classifySession(false, nativeAnswer, browser.client);
  if (session === 'expired') {
    showPage('login');
    flowHooks.renderReleaseBanners();
    try {
      // Only a missing or outdated helper needs the install (a login page after a logout finds
      // the helper installed and running).
      const needed = (await flowHooks.isHelperInstalled()) === false || (await flowHooks.isHelperOutdated()) === true;
      if (current()) document.getElementById('install-banner')?.classList.toggle('visible', needed);
    } catch {
      // The banner is a hint only.
    }
    return;
  }
  const connected = startupState.vpnState.status === 'Connected';
  if (session === 'temporarily-unavailable' && !connected) {
    if (nativeAnswer === 'unknown' && browser.client === 'unknown') {
      showPage('login');
      flowHooks.renderReleaseBanners();
      return;
    }
    throw new Error(POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE);
  }
  if (connected) {
    sessionState.signedIn = true;
    showPage('home');
    flowHooks.renderReleaseBanners();
    flowHooks.requestDashboardRefresh('warm-startup');
    startDashboardPolling();
    flowHooks.syncAnalyticsIdentity();
    startAuthLifecycleTimer();
    runBackgroundTask('auth-lifecycle-startup', () => reconcileAuthLifecycle('startup'));
    runBackgroundTask('startup-bootstrap', () => flowHooks.runBootstrap({ forceConnect: false }));
    return;
  }
  await enterSession({ startupSessionEpoch: epoch });
}

/** The entry of the interface's script; runs once per document load. */
export async function startDesktopUi(): Promise<void> {
  const epoch = beginStartupReconciliation();
  try {
    await runStartup(epoch);
  } catch (error) {
    endStartupReconciliation(epoch);
    handleStartupFailure(error);
    return;
  }
  endStartupReconciliation(epoch);
  startupState.complete = true;
  runBackgroundTask('store-launch-startup', () => flowHooks.onStoreLaunchRequested());
  runBackgroundTask('harness-setup-startup', () => flowHooks.onHarnessSetupRequested());
  removeRecoveryKey();
}

// ---------------------------------------------------------------- start-up failure

function handleStartupFailure(error: unknown): void {
  console.error('[startup] fatal initialization error:', redactText(error));
  let plan: ReturnType<typeof planStartupRecovery> = null;
  try {
    plan = planStartupRecovery(error, window.sessionStorage.getItem(STARTUP_RECOVERY_KEY));
    if (plan) window.sessionStorage.setItem(STARTUP_RECOVERY_KEY, JSON.stringify(plan.state));
  } catch {
    console.warn('[startup] automatic recovery state unavailable');
    plan = null;
  }
  const app = document.getElementById('app');
  if (plan) {
    recordClientFailure('startup-transient', error);
    const seconds = Math.ceil(plan.delayMs / 1000);
    if (app) {
      app.innerHTML =
        '<div class="startup-error"><div class="startup-error-card" role="status" aria-live="polite">' +
        '<h2>启动时网络组件暂时无响应</h2>' +
        `<p class="startup-error-hint">${seconds} 秒后自动恢复；现有网络隧道不会被关闭。</p></div></div>`;
    } else {
      showToast(`启动时网络组件暂时无响应，${seconds} 秒后自动恢复…`, true);
    }
    setTimeout(() => pageControl.reload(), plan.delayMs);
    return;
  }
  if (!app) {
    showToast(`启动失败：${userErrorMessage(error)}`, true);
    return;
  }
  showStartupErrorScreen(app, error);
}

function showStartupErrorScreen(app: HTMLElement, error: unknown): void {
  const repairable = errorText(error).includes(POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE);
  const title = repairable ? '旧登录状态未能自动恢复' : '客户端启动失败';
  const hint = repairable
    ? '可以一键清理旧登录凭据后重新登录；设备身份和网络配置会保留。'
    : '请重新启动客户端；如果仍然失败，请导出日志并联系技术支持。';
  const buttons: Array<[string, string]> = repairable
    ? [
        ['startup-login-repair', '修复登录并重新登录'],
        ['startup-retry', '立即重试'],
        ['startup-export', '导出诊断日志'],
      ]
    : [['startup-export', '导出诊断日志']];
  app.innerHTML =
    '<div class="startup-error"><div class="startup-error-card" role="alert">' +
    `<h2>${escapeHtml(title)}</h2><p class="startup-error-hint">${escapeHtml(hint)}</p>` +
    buttons.map(([id, label]) => `<button id="${id}" type="button">${escapeHtml(label)}</button>`).join('') +
    '</div></div>';
  const byId = (id: string) => document.getElementById(id) as HTMLButtonElement | null;
  const all = () => ['startup-login-repair', 'startup-retry', 'startup-export'].map(byId).filter((b): b is HTMLButtonElement => !!b);
  const failureText = redactText(error);
  byId('startup-login-repair')?.addEventListener('click', () =>
    runUserAction('startup-login-repair', async () => {
      const button = byId('startup-login-repair');
      for (const b of all()) b.disabled = true;
      if (button) button.textContent = '正在安全修复…';
      recordClientFailure('startup-login-manual-repair', failureText);
      try {
        await clearRejectedPrimaryLogin(currentSessionGeneration(), 'inconsistent');
      } catch (cleanupError) {
        recordClientFailure('startup-login-manual-repair-failed', cleanupError);
        for (const b of all()) b.disabled = false;
        if (button) button.textContent = '修复登录并重新登录';
        showToast(`登录修复失败：${userErrorMessage(cleanupError)}`, true);
        return;
      }
      removeRecoveryKey();
      await waitForPaint();
      pageControl.reload();
    }),
  );
  byId('startup-retry')?.addEventListener(
    'click',
    () => {
      removeRecoveryKey();
      pageControl.reload();
    },
    { once: true },
  );
  byId('startup-export')?.addEventListener('click', () =>
    runUserAction('startup-support-export', async () => {
      const button = byId('startup-export');
      const others = all().filter((b) => b !== button);
      for (const b of others) b.disabled = true;
      try {
        if (button) await flowHooks.runSupportExport(userErrorMessage(error), button, '导出诊断日志');
      } finally {
        for (const b of others) if (b.isConnected) b.disabled = false;
      }
    }),
  );
}


export { planStartupRecovery, POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE };
