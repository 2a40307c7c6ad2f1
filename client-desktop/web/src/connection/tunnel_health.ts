// Watching and repairing the tunnel while the user wants it connected, and following the page's
// network lifecycle (focus, visibility, online, offline).
import { invalidateProbes, NETWORK_PROBES, notifyNetworkChange, readProbe, type VpnState } from '../bridge/connection_commands';
import { expireSession, reconcileAuthLifecycle, refreshBackoff } from '../auth/session';
import { isAuthExpiredError, isSignedInSession, sessionState } from '../auth/session_state';
import { scheduleForegroundCheck, setDashboardPollInterval } from '../auth/startup';
import { withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { probeReachability } from '../http/reachability';
import { pageControl, waitForPaint } from '../auth/identity_client';
import { recordClientFailure } from '../shell/failures';
import { flowHooks } from '../shell/flow_hooks';
import { showToast } from '../shell/toast';
import { runBackgroundTask } from '../shell/wrappers';
import { bootstrapState, isBootstrapBusy, runBootstrap } from './bootstrap';
import { connectWithRetry, disconnectVpn, isConnectCancelled, readTunnelStats, readUserIntent } from './connect_flow';
import { isTransientConnectError } from './connect_rules';
import { isTunnelDataPlaneHealthy, OneShotClaim, RepairScheduler, type RepairResult, TunnelHealthScore } from './health_core';
import { dropDashboardRefresh, homeState, refreshDashboard, renderConnectionStatus, requestDashboardRefresh } from './home_status';
import { connectionState, pageNow } from './state';

export const healthScore = new TunnelHealthScore();
export const diagnosticsClaim = new OneShotClaim();
export const repairScheduler = new RepairScheduler(() => repairTunnel());

export const healthState = {
  repairRunning: false,
  /** Services and router flag of the last statistics, for the application centre's marks. */
  services: [] as string[],
  routerConnected: false,
};

export function isTunnelRecovering(): boolean {
  return healthScore.isRecovering();
}

export function resetTunnelHealth(): void {
  const wasRecovering = healthScore.isRecovering();
  repairScheduler.cancel();
  healthScore.reset();
  diagnosticsClaim.rearm();
  // The recovering poll period ends with the episode (a later sample would not change it back).
  if (wasRecovering && dashboardPollingActive()) {
    setDashboardPollInterval(5_000);
    renderConnectionStatus(connectionState.current);
  }
}

export function scheduleRepairRetry(): void {
  console.warn('[health] scheduling tunnel repair retry with bounded backoff');
  repairScheduler.schedule();
}

export function expediteRepair(hard: boolean): void {
  console.info('[health] foreground/connectivity restored; expediting tunnel repair');
  repairScheduler.expedite(hard);
}

function isManualOperationRunning(): boolean {
  return homeState.hubOwner.busy;
}

function isDisconnecting(): boolean {
  return homeState.disconnecting;
}

function react(changed: boolean, recovering: boolean): void {
  if (changed) {
    renderConnectionStatus(connectionState.current);
    setDashboardPollInterval(recovering ? 2_000 : 5_000);
  }
  if (recovering) repairScheduler.runNowIfIdle();
}

/** One health sample of a dashboard refresh, with the state it read (or the failure of that read). */
export async function takeHealthSample(
  sample: { state: VpnState } | { error: unknown },
  current: () => boolean,
): Promise<void> {
  if ('error' in sample) {
    console.warn('[health] unable to refresh VPN state:', redactText(sample.error));
    recordClientFailure('vpn-state-refresh', sample.error);
    if (current() && connectionState.current.status === 'Connected') {
      const { recovering, changed } = healthScore.observe(true, false, pageNow());
      react(changed, recovering);
    }
    return;
  }
  const { state } = sample;
  if (state.status === 'Disconnected' || state.status === 'Error') {
    let intent: string | null = null;
    try {
      intent = await readUserIntent();
    } catch (error) {
      recordClientFailure('user-intent-refresh', error);
      console.warn('[health] unable to read desired connection intent:', redactText(error));
    }
    if (!current()) return;
    if (intent === 'connected' && !isManualOperationRunning() && !isBootstrapBusy() && !isDisconnecting()) {
      console.info('[health] desired connection became unavailable; requesting repair');
      repairScheduler.runNowIfIdle();
    } else if (intent === 'disconnected' || intent === '') {
      resetTunnelHealth();
    }
    return;
  }
  let stats: Record<string, unknown> | null = null;
  try {
    stats = (await readTunnelStats()) as Record<string, unknown>;
  } catch (error) {
    console.warn('[health] unable to query helper tunnel status:', redactText(error));
    recordClientFailure('ziti-stats-refresh', error);
  }
  if (!current()) return;
  const services = Array.isArray(stats?.services) ? (stats.services as unknown[]).filter((s): s is string => typeof s === 'string') : [];
  healthState.services = services;
  healthState.routerConnected = stats?.router_connected === true;
  const connected = state.status === 'Connected';
  if (connected && stats?.lifecycle_busy === true) {
    healthScore.rebaseDuringLifecycleRepair();
    console.info('[health] helper lifecycle recovery active; deferring desktop health classification');
    return;
  }
  const healthy = isTunnelDataPlaneHealthy(stats);
  if (connected && healthy) {
    repairScheduler.cancel();
    diagnosticsClaim.rearm();
  }
  const { recovering, changed } = healthScore.observe(connected, healthy, pageNow());
  react(changed, recovering);
}

// ---------------------------------------------------------------- repair

let reachabilityExhausted = false;

function onReachabilityExhausted(): void {
  if (reachabilityExhausted) return;
  reachabilityExhausted = true;
  recordClientFailure('network-reachability-stalled', 'unsettled WebView reachability probe capacity exhausted');
  showToast('网络探测长时间无响应，正在自动恢复界面…', true);
  runBackgroundTask('network-reachability-recovery', async () => {
    await withTimeout(waitForPaint(), 100, 'PAINT_WAIT_TIMEOUT').catch(() => undefined);
    pageControl.reload();
  });
}

async function healthAddress(): Promise<string | null> {
  try {
    const settings = await readProbe<{ provision_api_url?: unknown }>('appSettings');
    const base = typeof settings?.provision_api_url === 'string' ? settings.provision_api_url.replace(/\/+$/, '') : '';
    return base ? `${base}/health` : null;
  } catch {
    return null;
  }
}

/** The repair function the scheduler runs. */
export async function repairTunnel(): Promise<RepairResult> {
  const generation = sessionState.sessionGeneration;
  const gone = () => !isSignedInSession(generation);
  if (gone()) return 'handled';
  if (isBootstrapBusy()) return 'park';
  const busy = () => healthState.repairRunning || isManualOperationRunning() || isDisconnecting();
  let online = navigator.onLine;
  if (!online && !busy()) {
    const address = await healthAddress();
    if (gone()) return 'handled';
    if (address) {
      const epoch = connectionState.networkEpoch;
      const reachable = await probeReachability(address, 2_500, undefined, onReachabilityExhausted);
      if (gone()) return 'handled';
      if (connectionState.networkEpoch !== epoch) {
        console.info('[health] network changed during reachability probe; discarding stale result');
        return 'retry';
      }
      if (reachable) {
        console.info('[health] Windows offline signal contradicted by application reachability');
        online = true;
      }
    }
  }
  if (!online) {
    console.info('[health] network is offline; deferring tunnel repair with backoff');
    return 'retry';
  }
  if (busy()) return 'defer';
  healthState.repairRunning = true;
  try {
    return await runRepair(gone);
  } finally {
    healthState.repairRunning = false;
  }
}

async function runRepair(gone: () => boolean): Promise<RepairResult> {
  const intent = await readUserIntent();
  if (gone()) return 'handled';
  if (intent !== 'connected') {
    resetTunnelHealth();
    return 'handled';
  }
  console.warn('[health] helper data plane remained unhealthy; requesting authoritative repair');
  try {
    await connectWithRetry({ preserveIntentOnFailure: true });
    if (gone()) return 'handled';
    resetTunnelHealth();
    await refreshDashboard();
    return 'handled';
  } catch (error) {
    if (gone() || errorText(error).includes('AUTH_OPERATION_STALE')) return 'handled';
    console.warn('[health] automatic connection repair failed:', redactText(error));
    if (isConnectCancelled(error)) {
      resetTunnelHealth();
      console.info('[health] repair cancelled by disconnect/logout; no retry scheduled');
      return 'handled';
    }
    if (isAuthExpiredError(error)) {
      repairScheduler.cancel();
      await expireSession();
      showToast('登录已过期，请重新登录', true);
      return 'handled';
    }
    if (isTransientConnectError(error)) {
      recordClientFailure('connection-repair', error);
      if (diagnosticsClaim.claim()) {
        runBackgroundTask('connection-repair-diagnostics', () => flowHooks.captureDiagnosticsSilently(error));
      }
      showToast('网络仍不稳定，将在后台自动重试', true);
      return 'retry';
    }
    repairScheduler.cancel();
    recordClientFailure('connection-repair-terminal', error);
    try {
      await disconnectVpn();
    } catch (cleanupError) {
      recordClientFailure('connection-repair-terminal-cleanup', cleanupError);
      console.warn('[health] failed to clear connection intent after terminal repair error:', redactText(cleanupError));
    }
    showToast('自动恢复已停止，请导出诊断后手动重试', true);
    return 'handled';
  }
}

// ---------------------------------------------------------------- network lifecycle

export const LIFECYCLE_ACCEPT_GAP_MS = 2_000;
export const ONLINE_ACCEPT_GAP_MS = 2_000;
export const RESUME_SILENCE_MS = 15_000;

export const lifecycleState = {
  lastAcceptedAt: null as number | null,
  lastOnlineAt: null as number | null,
  offlineSince: null as number | null,
  lastObservedAt: null as number | null,
};

type LifecycleKind = 'focus' | 'visible' | 'online';

function observeResume(now: number): boolean {
  const last = lifecycleState.lastObservedAt;
  lifecycleState.lastObservedAt = now;
  if (last === null) return false;
  const gap = now - last;
  return !Number.isFinite(gap) || gap < 0 || gap >= RESUME_SILENCE_MS;
}

function allowed(last: number | null, now: number, gap: number): boolean {
  if (last === null) return true;
  const difference = now - last;
  return !Number.isFinite(difference) || difference < 0 || difference >= gap;
}

function raiseNetworkEpoch(): void {
  connectionState.networkEpoch += 1;
  dropDashboardRefresh();
  invalidateProbes(NETWORK_PROBES);
}

function accept(kind: LifecycleKind, now: number): boolean {
  const ok =
    kind === 'online'
      ? allowed(lifecycleState.lastOnlineAt, now, ONLINE_ACCEPT_GAP_MS)
      : allowed(lifecycleState.lastAcceptedAt, now, LIFECYCLE_ACCEPT_GAP_MS);
  if (!ok) return false;
  lifecycleState.lastAcceptedAt = now;
  if (kind === 'online') {
    lifecycleState.lastOnlineAt = now;
    lifecycleState.offlineSince = null;
    connectionState.onlineGeneration += 1;
  }
  raiseNetworkEpoch();
  return true;
}

/** Tells the helper about a network change; never fails and never waits more than 2.5 s. */
export async function notifyHelperOfNetworkChange(): Promise<void> {
  if (document.documentElement.dataset.platform !== 'windows') return;
  try {
    await notifyNetworkChange();
  } catch (error) {
    recordClientFailure('ziti-network-change', error);
    if (errorText(error) === 'ZITI_NETWORK_CHANGE_TIMEOUT') {
      console.warn('[lifecycle] helper network-change notification is still pending');
    } else {
      console.warn('[lifecycle] helper network-change notification failed', redactText(error));
    }
  }
}

async function lifecycleReaction(kind: LifecycleKind, accepted: boolean, recovered: boolean, resumed: boolean): Promise<void> {
  scheduleForegroundCheck(0, kind === 'online' && accepted);
  if (!accepted) return;
  if (recovered && kind !== 'online') connectionState.onlineGeneration += 1;
  if (kind === 'online' || resumed) await notifyHelperOfNetworkChange();
  if (!sessionState.signedIn) return;
  const networkBack = kind === 'online' || recovered;
  if (networkBack && bootstrapState.enrolmentAwaitsNetwork && !isBootstrapBusy()) {
    runBackgroundTask('bootstrap-network-recovery', () => runBootstrap({ forceConnect: bootstrapState.forceConnect }));
  }
  if (networkBack) {
    healthScore.rebaseAfterNetworkChange();
    refreshBackoff.reset();
  }
  expediteRepair(networkBack);
  if (dashboardPollingActive()) {
    runBackgroundTask(`auth-lifecycle-${kind}`, () => reconcileAuthLifecycle('foreground'));
    console.info(`[lifecycle] immediate reconciliation after ${kind}`);
    requestDashboardRefresh('network-lifecycle');
  }
}

let dashboardPollingActive: () => boolean = () => sessionState.signedIn;
/** Start-up owns the polling timer; it tells here whether the timer runs. */
export function setDashboardPollingProbe(probe: () => boolean): void {
  dashboardPollingActive = probe;
}

function onForeground(kind: 'focus' | 'visible'): void {
  const now = pageNow();
  const resumed = observeResume(now);
  const recovered = navigator.onLine && (lifecycleState.offlineSince !== null || resumed);
  if (recovered) lifecycleState.offlineSince = null;
  const accepted = accept(kind, now);
  runBackgroundTask(`network-lifecycle-${kind}`, () => lifecycleReaction(kind, accepted, recovered, resumed));
}

function onOnline(): void {
  const now = pageNow();
  const resumed = observeResume(now);
  const accepted = accept('online', now);
  runBackgroundTask('network-lifecycle-online', () => lifecycleReaction('online', accepted, false, resumed));
}

function onOffline(): void {
  if (lifecycleState.offlineSince !== null) return;
  const now = pageNow();
  lifecycleState.offlineSince = now;
  lifecycleState.lastObservedAt = now;
  lifecycleState.lastAcceptedAt = null;
  lifecycleState.lastOnlineAt = null;
  raiseNetworkEpoch();
  healthScore.rebaseAfterNetworkChange();
  runBackgroundTask('network-lifecycle-offline', () => notifyHelperOfNetworkChange());
}

let lifecycleInstalled = false;

export function installNetworkLifecycle(): void {
  if (lifecycleInstalled) return;
  lifecycleInstalled = true;
  window.addEventListener('focus', () => onForeground('focus'));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') onForeground('visible');
  });
  window.addEventListener('online', onOnline);
  window.addEventListener('offline', onOffline);
}
