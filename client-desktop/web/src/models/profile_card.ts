// The profile page's card: the account's name, its e-mail line and the avatar letter, drawn from
// the kept values at once and refined as the claims and the device identity arrive.
import type { VpnState } from '../bridge/connection_commands';
import { currentSessionGeneration, isSignedInSession, sessionState } from '../auth/session_state';
import { connectionState } from '../connection/state';
import { withTimeoutOrNull } from '../core/timeouts';
import {
  deviceState,
  displayInitial,
  displayName,
  displaySecondLine,
  logDisplayClaims,
  readDeviceIdentityInfo,
  readDisplayClaims,
  type DeviceIdentityInfo,
} from '../devices/device_info';
import { runBackgroundTask } from '../shell/wrappers';

export const PROFILE_READ_WAIT_MS = 800;

export interface ProfileCard {
  name: string;
  email: string;
  avatar: string;
}

export function profileCard(
  identity: DeviceIdentityInfo | null,
  state: Pick<VpnState, 'status'>,
  claims: Record<string, unknown> | null,
): ProfileCard {
  const connectionLine = state.status === 'Connected' ? '端到端加密保护中' : '待连接至集团安全网络';
  return {
    name: displayName(claims) || identity?.device_name || '本机设备',
    email: displaySecondLine(claims) || connectionLine,
    avatar: displayInitial(claims),
  };
}

export function renderProfileCard(
  identity: DeviceIdentityInfo | null,
  state: Pick<VpnState, 'status'>,
  claims: Record<string, unknown> | null,
): void {
  const card = profileCard(identity, state, claims);
  const set = (id: string, text: string) => {
    const element = document.getElementById(id);
    if (element) element.textContent = text;
  };
  set('profile-name', card.name);
  set('profile-email', card.email);
  set('profile-avatar', card.avatar);
}

/** The card with the kept device information, the current tunnel state and the kept claims. */
export function updateProfileCard(): void {
  renderProfileCard(deviceState.identity, connectionState.current, deviceState.claims);
}

/** The load task of the profile page. */
export async function refreshProfileCard(): Promise<void> {
  if (!sessionState.signedIn) return;
  const generation = currentSessionGeneration();
  runBackgroundTask('profile-debug', () => logDisplayClaims('profile'));
  updateProfileCard();
  const arrived = await withTimeoutOrNull(readDisplayClaims(), PROFILE_READ_WAIT_MS);
  if (!isSignedInSession(generation)) return;
  const claims = arrived ?? deviceState.claims;
  if (claims) renderProfileCard(deviceState.identity, connectionState.current, claims);
  const identity = await withTimeoutOrNull(readDeviceIdentityInfo(), PROFILE_READ_WAIT_MS);
  if (identity && isSignedInSession(generation)) renderProfileCard(identity, connectionState.current, claims);
}
