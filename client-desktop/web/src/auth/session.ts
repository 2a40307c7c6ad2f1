// The signed-in session: the primary access token and its renewal, the clean-ups that end a
// session, the session reset and the lifecycle supervisor.
import { invalidateProbes, SESSION_PROBES } from '../bridge/connection_commands';
import { invoke } from '../bridge/native_bridge';
import { SerialQueue } from '../core/gates';
import { GenerationSingleFlight } from '../core/single_flight';
import { withTimeout } from '../core/timeouts';
import { redactText } from '../errors/redact';
import { clearSessionStorage, recordClientFailure } from '../shell/failures';
import { flowHooks, runSessionResetSteps } from '../shell/flow_hooks';
import { showPage } from '../shell/pages';
import { showToast } from '../shell/toast';
import { runBackgroundTask } from '../shell/wrappers';
import {
  armStallRecovery,
  clearBrowserTokens,
  forgetModelSessionClient,
  pageControl,
  primaryClient,
  readClientAuthenticated,
  readPrimaryRefreshToken,
} from './identity_client';
import { isIdentityProviderConfigured, provisioningResource } from './identity_config';
import {
  classifyLifecycle,
  hasMoreThan,
  isCurrentSession,
  isDamagedPrimaryLoginError,
  isRejectedGrantError,
  isSignedInSession,
  probeNativeAuthenticated,
  readAuthGeneration,
  RefreshBackoff,
  sessionState,
  tokenExpiry,
  type TriState,
} from './session_state';
import { commitAccessTokenToNative } from './token_commits';

export const TOKEN_REFRESH_TIMEOUT_MS = 12_000;
export const LOGOUT_PROBE_TIMEOUT_MS = 5_000;
/** The wait for the native side to drop a rejected sign-in; past it the clean-up goes on without it. */
export const NATIVE_LOGIN_CLEANUP_TIMEOUT_MS = 10_000;
export const PRIMARY_TOKEN_STALL_MS = 120_000;
export const STARTUP_TOKEN_SYNC_STALL_MS = 120_000;
export const LIFECYCLE_INTERVAL_MS = 300_000;
export const DEFAULT_MIN_TTL_S = 300;

export const tokenState = {
  primaryAccessToken: null as { token: string; expiresAt: number } | null,
  modelAccessToken: null as { token: string; expiresAt: number } | null,
};

/** Token work of the page, one at a time. */
export const tokenQueue = new SerialQueue();
/** The client's primary access-token request in flight, per session generation. */
export const primaryTokenRequest = new GenerationSingleFlight<string>();
export const refreshBackoff = new RefreshBackoff();

/** Forgets tokens and claims the page keeps for the session; other flows add theirs. */
const forgetSteps: Array<() => void> = [];
export function onForgetSessionTokens(step: () => void): void {
  forgetSteps.push(step);
}
export function forgetSessionTokens(): void {
  tokenState.primaryAccessToken = null;
  tokenState.modelAccessToken = null;
  for (const step of forgetSteps) step();
}

export interface PrimaryTokenOptions {
  minTtlSeconds?: number;
  syncNative?: boolean;
  force?: boolean;
}

const watchedRequests = new WeakSet<Promise<string>>();

function armPrimaryTokenWatchdog(generation: number, request: Promise<string>): void {
  if (watchedRequests.has(request)) return;
  watchedRequests.add(request);
  const disarm = armStallRecovery(PRIMARY_TOKEN_STALL_MS, 'primary-token-hard-recovery', {
    category: 'logto-primary-token-stalled',
    code: 'PRIMARY_TOKEN_REQUEST_STALLED',
    text: '登录服务长时间无响应，正在自动恢复界面…',
    stillHolds: () => isCurrentSession(generation) && primaryTokenRequest.pending(generation) === request,
  });
  request.then(disarm, disarm);
}

async function commitCached(syncNative: boolean, authGeneration: number): Promise<string | null> {
  const cached = tokenState.primaryAccessToken;
  if (!cached) return null;
  if (syncNative) await commitAccessTokenToNative(cached.token, cached.expiresAt, authGeneration);
  return cached.token;
}

/** The primary access token for the provisioning API, renewed when `minTtlSeconds` or less are left. */
export async function getPrimaryAccessToken(options: PrimaryTokenOptions = {}): Promise<string | null> {
  const minTtl = options.minTtlSeconds ?? DEFAULT_MIN_TTL_S;
  const syncNative = options.syncNative ?? true;
  const force = options.force ?? false;
  if (!isIdentityProviderConfigured()) return null;
  const generation = sessionState.sessionGeneration;
  const cached = tokenState.primaryAccessToken;
  if (!force && cached && hasMoreThan(cached.expiresAt, minTtl)) {
    const authGeneration = await readAuthGeneration();
    if (!isCurrentSession(generation)) return null;
    return commitCached(syncNative, authGeneration);
  }
  return tokenQueue.run(() => renewPrimaryToken(generation, minTtl, syncNative, force));
}

async function renewPrimaryToken(generation: number, minTtl: number, syncNative: boolean, force: boolean): Promise<string | null> {
  const authGeneration = await readAuthGeneration();
  if (!isCurrentSession(generation)) return null;
  const fresh = tokenState.primaryAccessToken;
  if (!force && fresh && hasMoreThan(fresh.expiresAt, minTtl)) return commitCached(syncNative, authGeneration);
  try {
    const authenticated = await readClientAuthenticated();
    if (!authenticated) {
      const cached = tokenState.primaryAccessToken;
      return !force && cached && hasMoreThan(cached.expiresAt, 0) ? cached.token : null;
    }
    const refreshToken = await readPrimaryRefreshToken();
    if (!isCurrentSession(generation)) return null;
    if (!refreshToken) {
      recordClientFailure('primary-refresh-token-missing', 'PRIMARY_REFRESH_TOKEN_MISSING');
      await clearRejectedPrimaryLogin(generation, 'missing');
      return null;
    }
    if (force) {
      const predecessor = primaryTokenRequest.pending(generation);
      if (predecessor) {
        let settled = false;
        const settle = () => {
          settled = true;
        };
        predecessor.then(settle, settle);
        await withTimeout(
          predecessor.then(
            () => undefined,
            () => undefined,
          ),
          TOKEN_REFRESH_TIMEOUT_MS,
          'FORCE_TOKEN_PREDECESSOR_TIMEOUT',
        ).catch(() => undefined);
        if (!isCurrentSession(generation)) return null;
        if (!settled) {
          console.warn('[token] force refresh deferred behind a stalled token request');
          return null;
        }
      }
    }
    const request = primaryTokenRequest.run(generation, async () => {
      const client = primaryClient();
      if (force) await client.clearAccessToken();
      return client.getAccessToken(provisioningResource());
    });
    armPrimaryTokenWatchdog(generation, request);
    const token = await withTimeout(request, TOKEN_REFRESH_TIMEOUT_MS, 'TOKEN_REFRESH_TIMEOUT');
    if (!isCurrentSession(generation)) return null;
    tokenState.primaryAccessToken = { token, expiresAt: tokenExpiry(token) };
    refreshBackoff.reset();
    if (syncNative) await commitAccessTokenToNative(token, tokenState.primaryAccessToken.expiresAt, authGeneration);
    return token;
  } catch (error) {
    console.warn('[token] refresh failed:', redactText(error));
    if (!isCurrentSession(generation)) return null;
    if (isRejectedGrantError(error)) {
      recordClientFailure('primary-refresh-token-rejected', 'PRIMARY_REFRESH_TOKEN_REJECTED');
      await clearRejectedPrimaryLogin(generation, 'rejected');
      return null;
    }
    if (isDamagedPrimaryLoginError(error)) {
      recordClientFailure('primary-login-storage-corrupt', error);
      await clearRejectedPrimaryLogin(generation, 'corrupt');
      return null;
    }
    const cached = tokenState.primaryAccessToken;
    if (!force && cached && hasMoreThan(cached.expiresAt, 0)) return commitCached(syncNative, authGeneration);
    return null;
  }
}

export type RejectReason = 'missing' | 'rejected' | 'corrupt' | 'inconsistent';

const REJECT_TEXTS: Record<RejectReason, string> = {
  missing: '登录凭据不完整，已自动修复，请重新登录',
  corrupt: '检测到本机登录凭据损坏，已自动修复，请重新登录',
  inconsistent: '旧登录状态已安全清理，请重新登录',
  rejected: '登录已过期，请重新登录',
};

const rejectedCleanups = new GenerationSingleFlight<void>();

/** Ends a primary sign-in that cannot be used, on both sides. */
export function clearRejectedPrimaryLogin(generation: number, reason: RejectReason): Promise<void> {
  return rejectedCleanups.run(generation, async () => {
    if (!isCurrentSession(generation)) return;
    cancelStartupReconciliation();
    leaveSession();
    let nativeFailed = false;
    try {
      await withTimeout(invoke('clear_expired_primary_login'), NATIVE_LOGIN_CLEANUP_TIMEOUT_MS, 'PRIMARY_LOGIN_NATIVE_CLEANUP_TIMEOUT');
    } catch (error) {
      nativeFailed = true;
      recordClientFailure('primary-refresh-token-native-cleanup', error);
    }
    const browserClean = await clearBrowserTokens('LOGTO_REJECTED_REFRESH_CLEAR_TIMEOUT');
    if (!browserClean) recordClientFailure('primary-refresh-token-browser-cleanup', 'LOGTO_REJECTED_REFRESH_CLEAR_TIMEOUT');
    clearSessionStorage(`primary-refresh-token-${reason}`);
    stopDashboardPollingHook();
    showPage('login');
    flowHooks.renderReleaseBanners();
    showToast(nativeFailed ? '登录凭据需要更新，请重新登录；本机凭据清理将在登录时继续自动修复' : REJECT_TEXTS[reason], true);
    if (!browserClean) pageControl.reload();
  });
}

let stopDashboardPollingHook: () => void = () => undefined;
/** Start-up owns the dashboard polling timer and hands its stop here. */
export function setDashboardPollingStop(stop: () => void): void {
  stopDashboardPollingHook = stop;
}

/** Raises the session generation and forgets every session-bound cache of the page. */
export function resetSessionState(): void {
  sessionState.sessionGeneration += 1;
  forgetModelSessionClient();
  refreshBackoff.reset();
  invalidateProbes(SESSION_PROBES);
  runSessionResetSteps();
}

/**
 * The page's first step of every session ending: signed out, connect attempts cancelled, the
 * session state and tunnel health reset, the lifecycle timer stopped and the tokens forgotten.
 */
export function leaveSession(): void {
  sessionState.signedIn = false;
  flowHooks.cancelConnectAttempts();
  resetSessionState();
  flowHooks.resetTunnelHealth();
  stopAuthLifecycleTimer();
  forgetSessionTokens();
}

/** True while a logout of this page runs; else the native side's answer within 5 s. */
export async function isLogoutInProgress(): Promise<boolean> {
  if (flowHooks.isLocalLogoutRunning()) return true;
  return (await withTimeout(invoke<boolean>('logout_in_progress'), LOGOUT_PROBE_TIMEOUT_MS, 'LOGOUT_STATE_PROBE_TIMEOUT')) === true;
}

/** Ends the session after the sign-in expired, on both sides. */
export async function expireSession(text?: string): Promise<void> {
  leaveSession();
  const browserClean = await clearBrowserTokens('LOGTO_AUTH_EXPIRED_CLEAR_TIMEOUT');
  try {
    await flowHooks.runNativeLogout();
  } catch (error) {
    console.warn('[auth] local logout failed after auth expiry:', redactText(error));
  }
  const reload = await flowHooks.finalizeBrowserClear(browserClean);
  clearSessionStorage('auth-expired');
  flowHooks.renderDisconnectedState();
  stopDashboardPollingHook();
  showPage('login');
  if (text) showToast(text, true);
  if (reload) pageControl.reload();
}

let lifecycleTimer: ReturnType<typeof setInterval> | null = null;

export function startAuthLifecycleTimer(): void {
  stopAuthLifecycleTimer();
  lifecycleTimer = setInterval(() => {
    runBackgroundTask('auth-lifecycle-timer', () => reconcileAuthLifecycle('timer'));
  }, LIFECYCLE_INTERVAL_MS);
}

export function stopAuthLifecycleTimer(): void {
  if (lifecycleTimer !== null) clearInterval(lifecycleTimer);
  lifecycleTimer = null;
}

export function isAuthLifecycleTimerRunning(): boolean {
  return lifecycleTimer !== null;
}

export type ReconcileReason = 'startup' | 'timer' | 'native' | 'foreground';

const reconciliations = new GenerationSingleFlight<boolean>();
const lifecycleRefreshes = new GenerationSingleFlight<boolean>();
const modelLifecycleSyncs = new GenerationSingleFlight<unknown>();

/** Reconciles the two sides' views of the session; ends it when both say it is gone. */
export async function reconcileAuthLifecycle(reason: ReconcileReason): Promise<boolean> {
  if (!sessionState.signedIn) return false;
  if (reason !== 'startup' && !refreshBackoff.mayRun()) return false;
  const generation = sessionState.sessionGeneration;
  return reconciliations.run(generation, async () => {
    try {
      if (!isSignedInSession(generation)) return false;
      if (await refreshForLifecycle()) {
        refreshBackoff.reset();
        return true;
      }
      if (!isSignedInSession(generation)) return false;
      const [native, client] = await Promise.all([
        probeNativeAuthenticated(),
        readClientAuthenticated().then(
          (value): TriState => value,
          (): TriState => 'unknown',
        ),
      ]);
      if (!isSignedInSession(generation)) return false;
      const lifecycle = classifyLifecycle(native, client);
      if (lifecycle === 'expired') {
        refreshBackoff.reset();
        console.info(`[auth] ${reason} reconciliation confirmed session expiry`);
        await expireSession('登录已过期，请重新登录');
        return false;
      }
      refreshBackoff.recordFailure();
      return lifecycle === 'ready';
    } catch (error) {
      if (isSignedInSession(generation)) {
        console.warn(`[auth] ${reason} lifecycle reconciliation failed`, redactText(error));
        recordClientFailure('auth-lifecycle-runtime', error);
        refreshBackoff.recordFailure();
      }
      return false;
    }
  });
}

/** Renews the primary token (and the model token) ahead of expiry. */
export async function refreshForLifecycle(): Promise<boolean> {
  if (!sessionState.signedIn) return false;
  const generation = sessionState.sessionGeneration;
  return lifecycleRefreshes.run(generation, async () => {
    try {
      const token = await getPrimaryAccessToken({ syncNative: true });
      if (!isSignedInSession(generation)) return false;
      let ok = token !== null;
      if (!ok) {
        ok = await withTimeout(invoke<boolean>('is_authenticated'), 5_000, 'NATIVE_AUTH_PROBE_TIMEOUT').then(
          (value) => value === true,
          () => false,
        );
      }
      if (!isSignedInSession(generation)) return false;
      if (token && ok) {
        runBackgroundTask('llm-token-lifecycle-sync', () =>
          modelLifecycleSyncs.run(generation, async () => {
            if (!isSignedInSession(generation)) return null;
            return flowHooks.getModelAccessToken({ syncNative: true });
          }),
        );
      }
      if (ok && !token) flowHooks.startModelSessionRepair();
      return ok;
    } catch (error) {
      if (isSignedInSession(generation)) {
        console.warn('[token] lifecycle refresh failed', redactText(error));
        recordClientFailure('token-refresh-runtime', error);
      }
      return false;
    }
  });
}

/** Lets a sign-in click cancel the start-up reconciliation. */
export function cancelStartupReconciliation(): void {
  sessionState.startupEpoch += 1;
  sessionState.startupReconciliation = null;
}

export function beginStartupReconciliation(): number {
  sessionState.startupReconciliation = sessionState.startupEpoch;
  return sessionState.startupEpoch;
}

export function isStartupEpochCurrent(epoch: number): boolean {
  return sessionState.startupEpoch === epoch;
}

export function endStartupReconciliation(epoch: number): void {
  if (sessionState.startupReconciliation === epoch) sessionState.startupReconciliation = null;
}

export function isStartupReconciliationRunning(): boolean {
  return sessionState.startupReconciliation !== null;
}

/** Registers the start-up token synchronisation and reloads the page when it stalls for 120 s. */
export function watchStartupTokenSync<T>(promise: Promise<T>): Promise<T> {
  sessionState.startupTokenSync = promise;
  const stillRegistered = () => sessionState.startupTokenSync === promise;
  const disarm = armStallRecovery(STARTUP_TOKEN_SYNC_STALL_MS, 'startup-token-hard-recovery', {
    category: 'startup-token-sync-stalled',
    code: 'STARTUP_TOKEN_SYNC_STALLED',
    text: '启动会话检查长时间无响应，正在自动恢复登录界面…',
    stillHolds: stillRegistered,
  });
  const settle = () => {
    disarm();
    if (stillRegistered()) sessionState.startupTokenSync = null;
  };
  promise.then(settle, settle);
  return promise;
}

