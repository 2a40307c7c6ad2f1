// The devices page ("当前 Ziti 身份"), the re-enrolment of the device's zero-trust identity with
// its confirmation, and the login page's support dialog with the copy of the support information.
import { readProbe } from '../bridge/connection_commands';
import { ExclusiveRunner } from '../core/gates';
import { withTimeoutOrNull } from '../core/timeouts';
import { isStaleAuthError } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { assertSignedInSession, currentSessionGeneration, isSignedInSession, readAuthGeneration } from '../auth/session_state';
import { connectionState } from '../connection/state';
import { flowHooks } from '../shell/flow_hooks';
import { escapeHtml, iconHtml } from '../shell/markup';
import { showToast } from '../shell/toast';
import { isConnectCancelled, runUserAction } from '../shell/wrappers';
import { askConfirmation, showInfoDialog } from '../releases/info_dialog';
import { copyToClipboard, deviceState, readDeviceIdentityInfo, type DeviceIdentityInfo } from './device_info';

export interface TunnelStatus {
  identity_present?: boolean;
  running?: boolean;
  pid?: number | null;
}

export interface DeviceCard {
  registered: boolean;
  running: boolean;
  title: string;
  state: string;
  shortId: string;
  machineId: string;
  identity: string;
  platform: string;
}

export function deviceCard(tunnel: TunnelStatus | null, identity: DeviceIdentityInfo | null, loading: boolean, vpnStatus: string): DeviceCard {
  const registered = tunnel?.identity_present === true || !!identity?.identity_id;
  const running = tunnel?.running === true || vpnStatus === 'Connected';
  const title = identity?.device_name || (registered ? '本机设备' : '尚未注册设备');
  const state = loading ? '加载中...' : running ? '运行中' : registered ? '已注册' : '未注册';
  return {
    registered,
    running,
    title,
    state,
    shortId: identity?.short_machine_id || '-',
    machineId: identity?.machine_id || '',
    identity: identity?.identity_id || '-',
    platform: identity?.platform || 'desktop',
  };
}

function row(label: string, value: string, mono = false): string {
  return `<div class="device-row"><span class="device-row-label">${escapeHtml(label)}</span><span class="device-row-value${mono ? ' mono' : ''}">${escapeHtml(value)}</span></div>`;
}

function drawCard(tunnel: TunnelStatus | null, identity: DeviceIdentityInfo | null, loading: boolean): void {
  const list = document.getElementById('device-list');
  if (!list) return;
  // The page's VPN state as it is now: a re-enrolment disconnects before the card is drawn again.
  const card = deviceCard(tunnel, identity, loading, connectionState.current.status);
  const pid = tunnel?.pid ?? '-';
  list.innerHTML = `<div class="device-card">
  <div class="device-card-header">${iconHtml('devices', true)}<div><p class="device-card-title">${escapeHtml(card.title)}</p><p class="device-card-sub">${escapeHtml(`${card.platform} · ${card.state}`)}</p></div><span class="badge ${card.running ? 'badge-active' : 'badge-expired'}">${escapeHtml(card.state)}</span></div>
  ${row('设备名', card.title)}${row('设备短 ID', card.shortId)}${row('完整 machine_id', card.machineId || '-', true)}${row('identity_id', card.identity, true)}${row('平台', card.platform)}${row('状态', `${card.state} · PID ${pid}`)}
  <button id="btn-copy-machine-id" class="device-action-btn" type="button"${card.machineId ? '' : ' disabled'}>${iconHtml('content_copy')}<span>复制支持信息</span></button>
  <p class="device-note">设备 ID 用于后台识别同一台设备；当前身份是本次 Ziti 证书记录，重新注册会生成新的身份。</p>
  <button id="btn-device-reenroll" class="device-action-btn danger" type="button">${iconHtml('refresh')}<span>重新注册身份</span></button>
</div>`;
  const machineId = card.machineId;
  document.getElementById('btn-copy-machine-id')?.addEventListener('click', () => {
    runUserAction('device-copy-id', () => copyToClipboard(machineId, '完整设备 ID'));
  });
  document.getElementById('btn-device-reenroll')?.addEventListener('click', () => runUserAction('device-reenroll', reenrollDevice));
}

export async function loadDevicePage(): Promise<void> {
  const generation = currentSessionGeneration();
  if (!isSignedInSession(generation)) return;
  try {
    drawCard(null, deviceState.identity, true);
    const [tunnel, identity] = await Promise.all([
      withTimeoutOrNull(readProbe<TunnelStatus>('tunnelStatus'), 1_500),
      withTimeoutOrNull(readDeviceIdentityInfo(), 800),
    ]);
    if (!isSignedInSession(generation)) return;
    drawCard(tunnel, identity ?? deviceState.identity, false);
  } catch (error) {
    if (isStaleAuthError(error)) return;
    const list = document.getElementById('device-list');
    if (list) list.innerHTML = `<p class="empty-state">${escapeHtml(`加载失败: ${userErrorMessage(error)}`)}</p>`;
  }
}

// ---------------------------------------------------------------- re-enrolment

export function confirmReenrollment(): Promise<boolean> {
  return askConfirmation({
    title: '重新注册身份',
    text: '确定要清除当前 Ziti 身份并触发重新注册吗？此操作会断开 VPN。',
    cancelId: 'btn-device-reenroll-cancel',
    confirmId: 'btn-device-reenroll-confirm',
  });
}

const reenrollGate = new ExclusiveRunner();

export async function reenrollDevice(): Promise<void> {
  try {
    await reenrollGate.run(async () => {
      const generation = currentSessionGeneration();
      if (!isSignedInSession(generation) || !(await confirmReenrollment())) return;
      assertSignedInSession(generation);
      const authGeneration = await readAuthGeneration();
      assertSignedInSession(generation);
      await flowHooks.forceReenrollIdentity(authGeneration, generation);
      assertSignedInSession(generation);
      const state = await flowHooks.readVpnState();
      assertSignedInSession(generation);
      if (state?.status === 'Connected') {
        await flowHooks.disconnectVpn();
        assertSignedInSession(generation);
      }
      showToast('本机身份已清理，正在重新注册...');
      await flowHooks.runBootstrap({ forceConnect: false });
      assertSignedInSession(generation);
      await loadDevicePage();
    }, 'DEVICE_REENROLL_OPERATION_IN_PROGRESS');
  } catch (error) {
    if (isStaleAuthError(error) || isConnectCancelled(error)) return;
    showToast(`刷新失败: ${userErrorMessage(error)}`, true);
  }
}

// ---------------------------------------------------------------- support

export async function copySupportInformation(): Promise<boolean> {
  const info = await readDeviceIdentityInfo();
  if (!info) {
    showToast('无法读取设备支持信息', true);
    return false;
  }
  const lines = [
    `平台: ${info.platform ?? ''}`,
    `设备名: ${info.device_name ?? ''}`,
    `设备短ID: ${info.short_machine_id ?? ''}`,
    `完整设备ID: ${info.machine_id ?? ''}`,
    `当前身份: ${info.identity_id || '-'}`,
  ];
  return copyToClipboard(lines.join('\n'), '支持信息');
}

export async function showSupportDialog(): Promise<void> {
  const info = await readDeviceIdentityInfo();
  if (!info) return void showToast('无法读取设备支持信息', true);
  const lines = [
    '如果设备被吊销或无法登录，请把设备短 ID 发给管理员。',
    `平台：${info.platform ?? ''}`,
    `设备名称：${info.device_name ?? ''}`,
    `设备短 ID：${info.short_machine_id ?? ''}`,
  ];
  const body = `<div class="support-dialog-copy">${lines.map((line) => `<p>${escapeHtml(line)}</p>`).join('')}</div>`;
  showInfoDialog('获取帮助', body, () => runUserAction('support-copy', copySupportInformation));
}
