// Connecting and disconnecting the tunnel: the bounded native calls, the retry of transient
// failures, the cancellation by a newer user action, the failure classification and the connect
// progress text.
import {
  invokeConnectVpn,
  invokeDisconnectVpn,
  readProbe,
  type VpnState,
} from '../bridge/connection_commands';
import { readClientAuthenticated } from '../auth/identity_client';
import { getPrimaryAccessToken } from '../auth/session';
import {
  classifySession,
  isAuthExpiredError,
  probeNativeAuthenticated,
  readAuthGeneration,
  type TriState,
} from '../auth/session_state';
import { POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE } from '../auth/startup_recovery';
import { abortableSleep, codeError } from '../core/timeouts';
import { userErrorMessage } from '../errors/user_messages';
import { showToast } from '../shell/toast';
import { isConnectCancelled } from '../shell/wrappers';
import { isTransientConnectError, progressState } from './connect_rules';
import { connectionState, pageNow } from './state';

export { isConnectCancelled, isTransientConnectError };

export const CONNECT_CANCELLED = 'VPN connection attempt cancelled by a newer user action';
export const AUTH_EXPIRED = 'AUTH_EXPIRED';

// ---------------------------------------------------------------- reads

export function readVpnState(): Promise<VpnState> {
  return readProbe<VpnState>('vpnState');
}

export function readUserIntent(): Promise<string> {
  return readProbe<string>('userIntent');
}

export interface ZitiTunnelStatus {
  identity_present?: boolean;
  process_cleanup_confirmed?: boolean;
  running?: boolean;
  [field: string]: unknown;
}

export function readTunnelStatus(): Promise<ZitiTunnelStatus> {
  return readProbe<ZitiTunnelStatus>('tunnelStatus');
}

export interface TunnelStats {
  services?: unknown;
  router_connected?: unknown;
  network_enabled?: unknown;
  dns_healthy?: unknown;
  dns_ready_flushed?: unknown;
  lifecycle_busy?: unknown;
  [field: string]: unknown;
}

export function readTunnelStats(): Promise<TunnelStats> {
  return readProbe<TunnelStats>('tunnelStats');
}

// ---------------------------------------------------------------- connect

export interface ConnectOptions {
  preserveIntentOnFailure: boolean;
  expectedAuthGeneration?: number;
}

export const CONNECT_RETRY_WINDOW_MS = 30_000;
export const CONNECT_WAIT_SLICE_MS = 100;

/** The random source of the retry jitter, in [0, 1). */
export const connectRandom = { next: (): number => Math.random() };

async function ensureSessionToken(): Promise<void> {
  const token = await getPrimaryAccessToken({ syncNative: true });
  if (token) return;
  const native = await probeNativeAuthenticated();
  let client: TriState = 'unknown';
  if (native !== true) {
    client = await readClientAuthenticated().then(
      (value): TriState => value,
      (): TriState => 'unknown',
    );
  }
  const session = classifySession(false, native, client);
  if (session === 'expired') throw codeError(AUTH_EXPIRED);
  if (session === 'temporarily-unavailable') throw codeError(POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE);
}

/** One `connect_vpn` call with its time-out; a late reply counts once the tunnel is "Connected". */
export async function connectOnce(epoch: number, preserveIntentOnFailure: boolean, expectedAuthGeneration: number): Promise<void> {
  progressState.last = null;
  const current = () => connectionState.connectAttemptEpoch === epoch;
  try {
    await invokeConnectVpn({ preserveIntentOnFailure, expectedAuthGeneration }, current);
  } catch (error) {
    if (!current()) throw codeError(CONNECT_CANCELLED);
    throw error;
  }
}

/** Connects, retrying transient failures at most twice; fails with the last error or the cancellation. */
export async function connectWithRetry(options: ConnectOptions): Promise<void> {
  const epoch = connectionState.connectAttemptEpoch;
  const check = () => {
    if (connectionState.connectAttemptEpoch !== epoch) throw codeError(CONNECT_CANCELLED);
  };
  await ensureSessionToken();
  check();
  const authGeneration = options.expectedAuthGeneration ?? (await readAuthGeneration());
  check();
  const startedAt = pageNow();
  let attempt = 1;
  let tokenRefreshed = false;
  for (;;) {
    const onlineGeneration = connectionState.onlineGeneration;
    try {
      await connectOnce(epoch, options.preserveIntentOnFailure, authGeneration);
      check();
      return;
    } catch (error) {
      check();
      if (isAuthExpiredError(error) && !tokenRefreshed) {
        const token = await getPrimaryAccessToken({ force: true, syncNative: true });
        check();
        if (token) {
          tokenRefreshed = true;
          continue;
        }
      }
      const elapsed = pageNow() - startedAt;
      const withinWindow = Number.isFinite(elapsed) && elapsed >= 0 && elapsed < CONNECT_RETRY_WINDOW_MS;
      if (!isTransientConnectError(error) || !(attempt === 1 || (attempt === 2 && withinWindow))) throw error;
      const waitMs =
        attempt === 1
          ? 1_200 + Math.floor(connectRandom.next() * 800)
          : 2_000 + Math.floor(connectRandom.next() * 1_000);
      console.warn(`[connect] transient failure on attempt ${attempt}; retrying in ${waitMs}ms`, userErrorMessage(error));
      showToast('网络不稳定，正在自动重试…', true);
      let remaining = waitMs;
      while (remaining > 0) {
        const slice = Math.min(CONNECT_WAIT_SLICE_MS, remaining);
        await abortableSleep(slice);
        remaining -= slice;
        check();
        if (connectionState.onlineGeneration !== onlineGeneration) break;
      }
      attempt += 1;
    }
  }
}

// ---------------------------------------------------------------- disconnect

/** Cancels every running connect attempt of the page, then disconnects. */
export async function disconnectVpn(options: { expectedAuthGeneration?: number } = {}): Promise<void> {
  connectionState.connectAttemptEpoch += 1;
  const epoch = connectionState.connectAttemptEpoch;
  const current = () => connectionState.connectAttemptEpoch === epoch;
  const check = () => {
    if (!current()) throw codeError(CONNECT_CANCELLED);
  };
  const authGeneration = options.expectedAuthGeneration ?? (await readAuthGeneration());
  check();
  try {
    await invokeDisconnectVpn(authGeneration, current);
  } catch (error) {
    check();
    throw error;
  }
}
