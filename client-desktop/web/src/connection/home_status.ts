// The home page's connection area: what it shows for each tunnel state, the hub button (connect,
// disconnect, cancel a running connect) and the dashboard refresh that keeps it current.
import type { VpnState } from '../bridge/connection_commands';
import { expireSession } from '../auth/session';
import { isAuthExpiredError, isSignedInSession, sessionState } from '../auth/session_state';
import { setDashboardPollInterval } from '../auth/startup';
import { OwnershipToken } from '../core/gates';
import { isStaleAuthError, redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { recordClientFailure } from '../shell/failures';
import { flowHooks } from '../shell/flow_hooks';
import { setHubAnimationActive } from '../shell/hub_animation';
import { currentPageId } from '../shell/pages';
import { showToast } from '../shell/toast';
import { runBackgroundTask } from '../shell/wrappers';
import { bootstrapState, completeBootstrapFromConnected, isBootstrapBusy } from './bootstrap';
import { connectWithRetry, disconnectVpn, isConnectCancelled, readVpnState } from './connect_flow';
import { connectProgressText, isTransientConnectError } from './connect_rules';
import { connectionState, defaultVpnState } from './state';
import { isTunnelRecovering, resetTunnelHealth, scheduleRepairRetry, takeHealthSample } from './tunnel_health';

export const POLL_NORMAL_MS = 5_000;
export const POLL_MANUAL_MS = 1_000;
export const POLL_RECOVERING_MS = 2_000;

export const homeState = {
  disconnecting: false,
  manualOperationCounter: 0,
  manualKind: null as 'connect' | 'disconnect' | null,
  cancelRunning: false,
  hubOwner: new OwnershipToken(),
  refreshInFlight: null as Promise<void> | null,
  refreshQueued: false,
};

const MODEL_STATUS_UNCHECKED = '网络未连接，模型待检测';

function bootstrapFailed(): boolean {
  return bootstrapState.failedAt !== null;
}

function runningStepLabel(): string | null {
  if (!bootstrapState.active || bootstrapState.done) return null;
  const step = bootstrapState.steps[bootstrapState.currentIndex];
  return step && step.status === 'running' ? step.label : null;
}

export function homeStatusText(state: VpnState): string {
  if (homeState.disconnecting) return '正在关闭安全隧道';
  if (state.status === 'Connected' && isTunnelRecovering()) return '网络波动，正在自动恢复安全隧道';
  if (state.status === 'Connected') return '端到端加密保护中';
  if (bootstrapFailed()) return '初始化未完成，请查看下方错误信息';
  const running = runningStepLabel();
  if (running) return running;
  if (bootstrapState.active && bootstrapState.done) return '安全连接已准备就绪';
  if (state.status === 'Connecting') return connectProgressText() ?? '正在建立安全隧道';
  if (state.status === 'Error') return state.error ? userErrorMessage(state.error) : '连接异常，请重试';
  return '待连接至集团安全网络';
}

function welcomeText(state: VpnState): string {
  if (bootstrapFailed()) return '安全连接需要处理';
  if (bootstrapState.active) return bootstrapState.done ? '安全连接已准备就绪' : '正在准备安全连接';
  if (homeState.disconnecting) return '正在关闭安全连接';
  switch (state.status) {
    case 'Connected':
      return '已接入集团安全网络';
    case 'Connecting':
      return '正在准备安全连接';
    case 'Error':
      return '安全连接需要重试';
    default:
      return '开启您的Lumaro办公';
  }
}

function hubTexts(state: VpnState): { dot: string[]; label: string; hint: string } {
  if (state.status === 'Connected') {
    return isTunnelRecovering()
      ? { dot: ['connecting'], label: '恢复中', hint: '检测到网络波动，正在自动恢复' }
      : { dot: ['connected'], label: '已连接', hint: '点击可断开连接' };
  }
  if (state.status === 'Connecting') {
    return homeState.disconnecting
      ? { dot: ['connecting', 'disconnecting'], label: '断开中', hint: '清理路由与安全 DNS' }
      : { dot: ['connecting'], label: '连接中', hint: '正在注册身份并建立隧道，再次点击可取消' };
  }
  if (state.status === 'Error') return { dot: ['disconnected'], label: '重新连接', hint: '点击重试安全连接' };
  return { dot: ['disconnected'], label: '开启连接', hint: '点击开启安全连接' };
}

/** Renders the whole connection area for the state. */
export function renderConnectionStatus(state: VpnState): void {
  const dot = document.getElementById('home-status-dot');
  const text = document.getElementById('home-status-text');
  const label = document.getElementById('hub-label');
  if (!dot || !text || !label) return;
  const connected = state.status === 'Connected';
  const welcome = document.getElementById('home-welcome');
  if (welcome) welcome.textContent = welcomeText(state);
  dot.className = 'home-status-dot';
  const model = document.getElementById('home-model-status');
  if (model) {
    if (connected) {
      if (model.textContent === MODEL_STATUS_UNCHECKED) {
        model.textContent = flowHooks.modelNeedsSeparateAuthorization() ? '模型需要单独授权，网络连接保持不变' : '模型授权待检查';
      }
    } else if (model.textContent !== MODEL_STATUS_UNCHECKED) {
      model.textContent = MODEL_STATUS_UNCHECKED;
      runBackgroundTask('model-status-check', () => flowHooks.checkModelService());
    }
  }
  const animating = connected || (state.status === 'Connecting' && !homeState.disconnecting);
  const button = document.getElementById('btn-hub-connect');
  if (button) {
    button.classList.toggle('connected', connected);
    button.classList.toggle('disconnected', !connected);
    button.classList.toggle('connecting', state.status === 'Connecting');
    button.classList.toggle('disconnecting', homeState.disconnecting);
    button.classList.toggle('idle', state.status === 'Disconnected' || state.status === 'Error');
    button.toggleAttribute('data-animating', animating);
  }
  document.querySelector('.home-hub')?.classList.toggle('connected', connected);
  setHubAnimationActive(animating);
  const texts = hubTexts(state);
  dot.classList.add(...texts.dot);
  label.textContent = texts.label;
  const hint = document.getElementById('home-encrypted-text');
  if (hint) hint.textContent = texts.hint;
  text.textContent = homeStatusText(state);
}

/** Re-renders the status line only (a connect progress while "Connecting"). */
export function renderProgress(): void {
  if (connectionState.current.status !== 'Connecting') return;
  const text = document.getElementById('home-status-text');
  if (text) text.textContent = homeStatusText(connectionState.current);
}

function showCurrent(state: VpnState): void {
  connectionState.current = state;
  renderConnectionStatus(state);
  if (currentPageId() === 'profile') flowHooks.updateProfileCard();
}

// ---------------------------------------------------------------- dashboard refresh

export function requestDashboardRefresh(reason: string): void {
  runBackgroundTask(`dashboard-refresh-${reason}`, () => refreshDashboard());
}

/** Forgets the refresh in flight and its follow-up (network and session changes). */
export function dropDashboardRefresh(): void {
  homeState.refreshInFlight = null;
  homeState.refreshQueued = false;
}

export function refreshDashboard(): Promise<void> {
  if (!sessionState.signedIn) return Promise.resolve();
  if (homeState.refreshInFlight) {
    homeState.refreshQueued = true;
    return homeState.refreshInFlight;
  }
  const run = runRefresh();
  homeState.refreshInFlight = run;
  const settle = () => {
    if (homeState.refreshInFlight !== run) return;
    homeState.refreshInFlight = null;
    if (homeState.refreshQueued && sessionState.signedIn) {
      homeState.refreshQueued = false;
      requestDashboardRefresh('queued');
    } else {
      homeState.refreshQueued = false;
    }
  };
  run.then(settle, settle);
  return run;
}

async function runRefresh(): Promise<void> {
  const generation = sessionState.sessionGeneration;
  const networkEpoch = connectionState.networkEpoch;
  const counter = homeState.manualOperationCounter;
  const current = () =>
    isSignedInSession(generation) &&
    connectionState.networkEpoch === networkEpoch &&
    homeState.manualOperationCounter === counter;
  let state: VpnState;
  try {
    state = await readVpnState();
  } catch (error) {
    if (!current()) return;
    await takeHealthSample({ error }, current);
    return;
  }
  if (!current()) return;
  showCurrent({ ...defaultVpnState, ...state });
  if (state.status === 'Connected') completeBootstrapFromConnected(connectionState.current);
  runBackgroundTask('model-service-check', () => flowHooks.checkModelService());
  await takeHealthSample({ state: connectionState.current }, current);
}

// ---------------------------------------------------------------- hub button

function startDisconnecting(): void {
  homeState.disconnecting = true;
}

/** Makes the shown state "Connecting" at once, before the native side answers. */
function showConnecting(from: VpnState | null): void {
  showCurrent({ ...(from ?? { status: 'Connecting' }), status: 'Connecting' });
}

function isBootstrapBlockingToggle(): boolean {
  if (!isBootstrapBusy()) return false;
  const step = bootstrapState.steps[bootstrapState.currentIndex];
  const status = connectionState.current.status;
  return !(step?.id === 'connect' && (status === 'Connecting' || status === 'Connected'));
}

/** The hub button's click handler. */
export async function toggleConnection(): Promise<void> {
  if (isBootstrapBlockingToggle()) {
    showToast('正在完成安全连接初始化，请稍候…');
    return;
  }
  const token = homeState.hubOwner.acquire();
  if (token === null) {
    await cancelManualConnect();
    return;
  }
  const generation = sessionState.sessionGeneration;
  try {
    if (!isSignedInSession(generation)) return;
    try {
      await manualOperation(generation, token);
    } catch (error) {
      if (isSignedInSession(generation) && !isStaleAuthError(error) && !isConnectCancelled(error)) {
        recordClientFailure('manual-connection-runtime', error);
        console.warn('[connect] manual UI operation failed', redactText(error));
        showToast(`连接操作失败: ${userErrorMessage(error)}`, true);
        requestDashboardRefresh('manual-operation-failure');
        setDashboardPollInterval(POLL_NORMAL_MS);
      }
    }
  } finally {
    if (homeState.hubOwner.isCurrent(token)) homeState.manualKind = null;
    homeState.hubOwner.release(token);
  }
}

async function manualOperation(generation: number, token: number): Promise<void> {
  const current = () => isSignedInSession(generation);
  if (flowHooks.isBelowMinimumVersion()) return;
  const state = await readVpnState();
  if (!current()) return;
  const active = state.status === 'Connected' || state.status === 'Connecting';
  if (flowHooks.isUpdateInstalling() && !active) {
    showToast('客户端正在更新，请等待安装完成后再连接', true);
    return;
  }
  homeState.manualOperationCounter += 1;
  if (active) {
    homeState.manualKind = 'disconnect';
    resetTunnelHealth();
    startDisconnecting();
    setDashboardPollInterval(POLL_MANUAL_MS);
    showConnecting(state);
    try {
      await disconnectVpn();
      if (current()) showToast('已断开连接');
    } catch (error) {
      if (current() && !isStaleAuthError(error)) showToast(`断开失败: ${userErrorMessage(error)}`, true);
    } finally {
      if (homeState.hubOwner.isCurrent(token)) homeState.disconnecting = false;
    }
  } else {
    homeState.manualKind = 'connect';
    setDashboardPollInterval(POLL_MANUAL_MS);
    showConnecting(state);
    try {
      await connectWithRetry({ preserveIntentOnFailure: true });
      if (current()) showToast('已连接');
    } catch (error) {
      if (!current() || isStaleAuthError(error)) return;
      await handleManualConnectFailure(error);
    }
  }
  if (!current()) return;
  await refreshDashboard();
  setDashboardPollInterval(POLL_NORMAL_MS);
}

async function handleManualConnectFailure(error: unknown): Promise<void> {
  if (isAuthExpiredError(error)) {
    await expireSession();
    showToast('登录已过期，请重新登录', true);
    return;
  }
  if (isConnectCancelled(error)) {
    console.info('[connect] manual attempt superseded by disconnect/logout');
    return;
  }
  if (isTransientConnectError(error)) {
    scheduleRepairRetry();
    showToast('网络暂时不可用，将在后台自动重试连接', true);
  } else {
    try {
      await disconnectVpn();
    } catch (cleanupError) {
      console.warn('[connect] failed to clear manual reconnect intent:', redactText(cleanupError));
      recordClientFailure('manual-connect-intent-cleanup', cleanupError);
    }
    showToast(`连接失败: ${userErrorMessage(error)}`, true);
  }
  runBackgroundTask('connection-diagnostics', () => flowHooks.showConnectionDiagnostics(error));
}

/** Cancels the user's connect that is still running. */
export async function cancelManualConnect(): Promise<void> {
  if (homeState.cancelRunning || homeState.manualKind !== 'connect') return;
  const generation = sessionState.sessionGeneration;
  if (!isSignedInSession(generation)) return;
  const current = () => isSignedInSession(generation);
  homeState.cancelRunning = true;
  resetTunnelHealth();
  startDisconnecting();
  homeState.manualOperationCounter += 1;
  showConnecting(connectionState.current);
  setDashboardPollInterval(POLL_MANUAL_MS);
  showToast('正在取消连接…');
  try {
    await disconnectVpn();
    if (current()) showToast('已取消连接');
  } catch (error) {
    if (current() && !isStaleAuthError(error)) {
      recordClientFailure('manual-connect-cancel', error);
      showToast(`取消连接失败: ${userErrorMessage(error)}`, true);
    }
  } finally {
    homeState.cancelRunning = false;
    if (current()) {
      homeState.disconnecting = false;
      await refreshDashboard();
      setDashboardPollInterval(POLL_NORMAL_MS);
    }
  }
}

/** Sign-out: the hub button forgets its operation and the area shows the default state. */
export function renderDisconnectedState(): void {
  homeState.hubOwner.invalidate();
  homeState.manualKind = null;
  homeState.disconnecting = false;
  connectionState.current = { ...defaultVpnState };
  renderConnectionStatus(connectionState.current);
}
