// State the connection flows share: the connect attempt epoch, the network counters, the tunnel
// state the home page shows, and the monotonic page clock they all measure time with.
import type { VpnState } from '../bridge/connection_commands';

export const defaultVpnState: VpnState = {
  status: 'Disconnected',
  tunnel_ip: null,
  connected_since: null,
  device_name: null,
  expires_at: null,
  error: null,
};

export const connectionState = {
  /** Raised by every user action that must cancel the running connect attempts. */
  connectAttemptEpoch: 0,
  /** Raised by every accepted network lifecycle event; reads that straddle it are dropped. */
  networkEpoch: 0,
  /** Raised when the network came back. */
  onlineGeneration: 0,
  current: { ...defaultVpnState } as VpnState,
};

/** The page's monotonic clock in milliseconds. */
export function pageNow(): number {
  return performance.now();
}

export function raiseConnectAttemptEpoch(): number {
  connectionState.connectAttemptEpoch += 1;
  return connectionState.connectAttemptEpoch;
}
