// The connection area's native commands, each joined and bounded as the bridge rules require.
import { CachedSingleFlight, GenerationSingleFlight } from '../core/single_flight';
import { TrailingTrigger } from '../core/gates';
import { confirmOnTimeout, withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { invoke } from './native_bridge';

export interface VpnState {
  status: 'Disconnected' | 'Connecting' | 'Connected' | 'Error';
  tunnel_ip?: string | null;
  connected_since?: string | null;
  device_name?: string | null;
  device_id?: string | null;
  expires_at?: string | null;
  error?: string | null;
}

interface ProbeSpec {
  command: string;
  inFlightMs: number;
  timeoutMs: number;
  code: string;
}

export const PROBES = {
  vpnState: { command: 'get_vpn_state', inFlightMs: 30_000, timeoutMs: 10_000, code: 'VPN_STATE_PROBE_TIMEOUT' },
  userIntent: { command: 'get_user_intent', inFlightMs: 30_000, timeoutMs: 5_000, code: 'USER_INTENT_PROBE_TIMEOUT' },
  tunnelStatus: { command: 'ziti_tunnel_status', inFlightMs: 5_000, timeoutMs: 3_000, code: 'ZITI_TUNNEL_STATUS_TIMEOUT' },
  tunnelStats: { command: 'ziti_tunnel_stats', inFlightMs: 30_000, timeoutMs: 10_000, code: 'ZITI_STATS_PROBE_TIMEOUT' },
  authGeneration: { command: 'get_auth_generation', inFlightMs: 30_000, timeoutMs: 5_000, code: 'AUTH_GENERATION_PROBE_TIMEOUT' },
  authenticated: { command: 'is_authenticated', inFlightMs: 30_000, timeoutMs: 5_000, code: 'NATIVE_AUTH_PROBE_TIMEOUT' },
  appSettings: { command: 'get_app_settings', inFlightMs: 5_000, timeoutMs: 3_000, code: 'APP_SETTINGS_PROBE_TIMEOUT' },
  helperInstalled: { command: 'is_helper_installed', inFlightMs: 30_000, timeoutMs: 5_000, code: 'HELPER_INSTALLATION_PROBE_TIMEOUT' },
  helperOutdated: { command: 'is_helper_outdated_cmd', inFlightMs: 30_000, timeoutMs: 50_000, code: 'HELPER_VERSION_PROBE_TIMEOUT' },
} as const satisfies Record<string, ProbeSpec>;

export type ProbeName = keyof typeof PROBES;

const probeFlights = new Map<ProbeName, CachedSingleFlight<unknown>>();

function flight(name: ProbeName): CachedSingleFlight<unknown> {
  let existing = probeFlights.get(name);
  if (!existing) {
    existing = new CachedSingleFlight<unknown>(0, () => Date.now(), PROBES[name].inFlightMs);
    probeFlights.set(name, existing);
  }
  return existing;
}

/** Reads one probe: joined with a run in flight, bounded by its own time-out code. */
export function readProbe<T>(name: ProbeName): Promise<T> {
  const spec = PROBES[name];
  return withTimeout(flight(name).run(() => invoke(spec.command)), spec.timeoutMs, spec.code) as Promise<T>;
}

export function invalidateProbes(names: readonly ProbeName[]): void {
  for (const name of names) probeFlights.get(name)?.invalidate();
}

/** Session changes forget the connection area's reads. */
export const SESSION_PROBES: readonly ProbeName[] = [
  'vpnState',
  'tunnelStatus',
  'tunnelStats',
  'userIntent',
  'authenticated',
  'authGeneration',
];
/** Network changes forget the tunnel reads. */
export const NETWORK_PROBES: readonly ProbeName[] = ['vpnState', 'tunnelStatus', 'tunnelStats'];

export const CONNECT_VPN_TIMEOUT_MS = 1_094_000;
export const CONNECT_VPN_TIMEOUT_CODE = 'CONNECT_VPN_UI_TIMEOUT';
export const DISCONNECT_VPN_TIMEOUT_MS = 330_000;
export const DISCONNECT_VPN_TIMEOUT_CODE = 'DISCONNECT_VPN_UI_TIMEOUT';
export const NETWORK_CHANGE_TIMEOUT_MS = 2_500;
export const NETWORK_CHANGE_TIMEOUT_CODE = 'ZITI_NETWORK_CHANGE_TIMEOUT';

const isOwn = (code: string) => (error: unknown) => errorText(error) === code;

/**
 * Every attempt calls; a late reply counts when the tunnel reports "Connected". `isCurrent` is
 * checked before and after the re-read: an attempt that is no longer current is never confirmed.
 */
export function invokeConnectVpn(
  args: { preserveIntentOnFailure: boolean; expectedAuthGeneration: number },
  isCurrent: () => boolean = () => true,
) {
  return confirmOnTimeout(
    args,
    (value) => withTimeout(invoke<VpnState>('connect_vpn', value), CONNECT_VPN_TIMEOUT_MS, CONNECT_VPN_TIMEOUT_CODE),
    isOwn(CONNECT_VPN_TIMEOUT_CODE),
    async () => {
      if (!isCurrent()) return false;
      invalidateProbes(['vpnState']);
      const state = await readProbe<VpnState>('vpnState');
      if (!isCurrent() || state?.status !== 'Connected') return false;
      console.warn('[connect] native reply timed out after tunnel reached Connected');
      return true;
    },
  );
}

const disconnectFlight = new GenerationSingleFlight<unknown>();

/**
 * Joined per auth generation; a late reply counts when the tunnel is down and the intent says so
 * (and, as for a connect, only while `isCurrent` holds).
 */
export function invokeDisconnectVpn(expectedAuthGeneration: number, isCurrent: () => boolean = () => true) {
  return disconnectFlight.run(expectedAuthGeneration, () =>
    confirmOnTimeout(
      { expectedAuthGeneration },
      (value) => withTimeout(invoke('disconnect_vpn', value), DISCONNECT_VPN_TIMEOUT_MS, DISCONNECT_VPN_TIMEOUT_CODE),
      isOwn(DISCONNECT_VPN_TIMEOUT_CODE),
      async () => {
        if (!isCurrent()) return false;
        invalidateProbes(['vpnState', 'userIntent']);
        const [state, intent] = await Promise.all([
          readProbe<VpnState>('vpnState'),
          readProbe<string>('userIntent'),
        ]);
        if (!isCurrent() || state?.status !== 'Disconnected' || intent !== 'disconnected') return false;
        console.warn('[disconnect] native reply timed out after cleanup was committed');
        return true;
      },
    ),
  );
}

const networkChangeTrigger = new TrailingTrigger();

export function notifyNetworkChange(): Promise<void> {
  return networkChangeTrigger.trigger(() =>
    withTimeout(invoke('notify_ziti_network_change'), NETWORK_CHANGE_TIMEOUT_MS, NETWORK_CHANGE_TIMEOUT_CODE),
  );
}
