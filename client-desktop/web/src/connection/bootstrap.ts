// The device bootstrap after sign-in (helper installed and current, a valid identity, the tunnel
// connected) with its panel on the home page, and the helper administration of the interface:
// the install button, the automatic update and the two-click reset.
import { invalidateProbes, readProbe, type VpnState } from '../bridge/connection_commands';
import { invoke } from '../bridge/native_bridge';
import { expireSession, getPrimaryAccessToken } from '../auth/session';
import {
  AUTH_OPERATION_STALE,
  currentSessionGeneration,
  isAuthExpiredError,
  isCurrentSession,
  readAuthGeneration,
  registerInteractiveWork,
} from '../auth/session_state';
import { ExclusiveRunner, GenerationRequestGate } from '../core/gates';
import { CachedSingleFlight, GenerationSingleFlight } from '../core/single_flight';
import { codeError, confirmOnTimeout, withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { recordClientFailure } from '../shell/failures';
import { flowHooks } from '../shell/flow_hooks';
import { escapeHtml, iconHtml, loadingAnimationHtml } from '../shell/markup';
import { showToast } from '../shell/toast';
import { runBackgroundTask } from '../shell/wrappers';
import {
  connectWithRetry,
  isConnectCancelled,
  readTunnelStatus,
  readUserIntent,
  readVpnState,
  type ZitiTunnelStatus,
} from './connect_flow';
import { isTransientConnectError } from './connect_rules';
import { homeStatusText, renderConnectionStatus, requestDashboardRefresh } from './home_status';
import { connectionState, defaultVpnState } from './state';
import { repairScheduler, scheduleRepairRetry } from './tunnel_health';

export type StepId = 'helper' | 'enroll-ziti' | 'connect';
export type StepStatus = 'pending' | 'running' | 'done' | 'skipped' | 'error';

export interface BootstrapStep {
  id: StepId;
  label: string;
  status: StepStatus;
}

export const STEP_LABELS: ReadonlyArray<readonly [StepId, string]> = [
  ['helper', '安装网络助手'],
  ['enroll-ziti', '注册零信任身份'],
  ['connect', '建立加密隧道'],
];

export const bootstrapState = {
  active: false,
  steps: [] as BootstrapStep[],
  currentIndex: -1,
  error: null as string | null,
  failedAt: null as StepId | null,
  done: false,
  forceConnect: false,
  /** The last run stopped at the enrolment with a transient error: re-run when the network returns. */
  enrolmentAwaitsNetwork: false,
};

export const runQueue = new GenerationRequestGate();

export function isBootstrapBusy(): boolean {
  return runQueue.busy;
}

// A running bootstrap that has not failed holds the foreground check back.
registerInteractiveWork('device-bootstrap', () => runQueue.busy && bootstrapState.failedAt === null);

function freshSteps(): BootstrapStep[] {
  return STEP_LABELS.map(([id, label]) => ({ id, label, status: 'pending' as StepStatus }));
}

export const REVOKED_TEXT = '您的访问权限已被管理员吊销，请联系管理员';
export const BOOTSTRAP_COMPLETE_HIDE_MS = 1_200;
export const CONNECTED_COMPLETE_HIDE_MS = 600;

// ---------------------------------------------------------------- helper administration

export const HELPER_ADMIN_TIMEOUT_MS = 280_000;
const interfaceGate = new ExclusiveRunner();
const nativeGate = new ExclusiveRunner();

export function readHelperInstalled(): Promise<boolean> {
  return readProbe<boolean>('helperInstalled');
}

export function readHelperOutdated(): Promise<boolean> {
  return readProbe<boolean>('helperOutdated');
}

function invalidateHelperProbes(): void {
  invalidateProbes(['helperInstalled', 'helperOutdated']);
}

export type HelperAdminCommand = 'install_privileged_helper' | 'update_helper_binary' | 'clean_reinstall_helper';

/**
 * Runs one helper administration command. A late reply counts when the helper is then installed
 * and current, except for the clean reinstall: the helper was installed and current before it, so
 * that state proves nothing and its time-out stays unconfirmed.
 */
export function runHelperAdmin(command: HelperAdminCommand): Promise<void> {
  const code = `HELPER_ADMIN_${command.toUpperCase()}_TIMEOUT`;
  const confirmable = command !== 'clean_reinstall_helper';
  return interfaceGate.run(async () => {
    invalidateHelperProbes();
    try {
      const native = nativeGate.run(() => invoke(command), 'HELPER_ADMIN_NATIVE_OPERATION_IN_PROGRESS');
      let probeError: unknown = null;
      await confirmOnTimeout(
        native,
        (call) => withTimeout(call, HELPER_ADMIN_TIMEOUT_MS, code),
        (error) => errorText(error) === code,
        async () => {
          if (!confirmable) return false;
          invalidateHelperProbes();
          try {
            if (!(await readHelperInstalled())) return false;
            if (await readHelperOutdated()) return false;
          } catch (error) {
            probeError = error;
            throw error;
          }
          console.warn(`[helper] ${command} reply timed out after current helper was confirmed`);
          return true;
        },
      ).catch((error: unknown) => {
        throw probeError ?? error;
      });
    } finally {
      invalidateHelperProbes();
    }
  }, 'HELPER_ADMIN_OPERATION_IN_PROGRESS');
}

/** The login page's install button. */
export async function onInstallClick(): Promise<void> {
  const button = document.getElementById('btn-install') as HTMLButtonElement | null;
  if (button) {
    button.disabled = true;
    button.textContent = '正在安装...';
  }
  try {
    await runHelperAdmin('install_privileged_helper');
    showToast('网络助手安装成功，后续连接无需输入密码');
    document.getElementById('install-banner')?.classList.remove('visible');
  } catch (error) {
    recordClientFailure('helper-install', error);
    showToast(`安装失败: ${userErrorMessage(error)}`, true);
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = '安装网络助手';
    }
  }
}

export const RESET_ARM_MS = 4_000;
const RESET_LABEL = '重置网络助手';
const resetButton = { armed: false, timer: null as ReturnType<typeof setTimeout> | null };

function disarmReset(button: HTMLButtonElement): void {
  resetButton.armed = false;
  if (resetButton.timer !== null) clearTimeout(resetButton.timer);
  resetButton.timer = null;
  button.textContent = RESET_LABEL;
  button.classList.remove('settings-danger-btn-armed');
}

/** The connection settings page's reset button: the first click arms it, a second within 4 s resets. */
export async function onResetClick(): Promise<void> {
  const button = document.getElementById('btn-reinstall-helper') as HTMLButtonElement | null;
  if (!button) return;
  if (!resetButton.armed) {
    resetButton.armed = true;
    button.textContent = '确认重置？点击再次确认';
    button.classList.add('settings-danger-btn-armed');
    resetButton.timer = setTimeout(() => {
      if (resetButton.armed) disarmReset(button);
    }, RESET_ARM_MS);
    return;
  }
  disarmReset(button);
  button.disabled = true;
  button.textContent = '重置中...';
  try {
    await runHelperAdmin('clean_reinstall_helper');
    showToast('网络助手已重置');
  } catch (error) {
    const text = errorText(error);
    if (text.toLowerCase().includes('cancel') || text.includes('取消') || text.includes('-128')) {
      showToast('已取消重置');
    } else {
      console.warn('[settings] helper reset failed:', redactText(error));
      recordClientFailure('helper-clean-reinstall', error);
      showToast(`网络助手重置失败：${userErrorMessage(error)}`, true);
    }
  } finally {
    button.disabled = false;
    button.textContent = RESET_LABEL;
  }
}

// ---------------------------------------------------------------- identity

const verifyFlight = new GenerationSingleFlight<ZitiIdentityStatus>(20_000);
const hostnameFlight = new CachedSingleFlight<string>(300_000, () => Date.now(), 5_000);
const identityGate = new ExclusiveRunner();

interface ZitiIdentityStatus {
  revoked?: boolean;
  requires_reenroll?: boolean;
}

function verifyIdentity(generation: number): Promise<ZitiIdentityStatus> {
  return verifyFlight.run(generation, () =>
    withTimeout(invoke<ZitiIdentityStatus>('ziti_verify_identity'), 20_000, 'ZITI_IDENTITY_VERIFICATION_TIMEOUT'),
  );
}

async function deviceName(): Promise<string> {
  try {
    const name = await withTimeout(
      hostnameFlight.run(() => invoke<string>('get_hostname')),
      2_000,
      'HOSTNAME_PROBE_TIMEOUT',
    );
    return typeof name === 'string' && name.trim() ? name.trim() : 'device';
  } catch {
    return 'device';
  }
}

export function isIdentityCleanupConfirmed(status: ZitiTunnelStatus | null | undefined): boolean {
  if (!status) return false;
  return (
    status.identity_present === false &&
    status.running === false &&
    (status.pid === null || status.pid === undefined) &&
    status.lifecycle_busy === false &&
    status.network_enabled === false &&
    status.resolver_count === 0 &&
    status.process_cleanup_confirmed === true
  );
}

function staleCheck(generation: number): void {
  if (!isCurrentSession(generation)) throw codeError(AUTH_OPERATION_STALE);
}

interface IdentityMutation {
  command: 'ziti_force_reenroll' | 'ziti_enroll';
  args: Record<string, unknown>;
  timeoutMs: number;
  code: string;
  /** Whether the tunnel status shows that the mutation took effect. */
  confirmed: (status: ZitiTunnelStatus) => boolean;
  /** The warning logged when a late reply was confirmed that way. */
  lateReplyLog: string;
}

/** One identity mutation under the identity gate; a late reply counts when the tunnel status confirms it. */
function mutateIdentity(mutation: IdentityMutation, generation: number): Promise<unknown> {
  return identityGate.run(
    () =>
      confirmOnTimeout(
        mutation.args,
        (args) => withTimeout(invoke(mutation.command, args), mutation.timeoutMs, mutation.code),
        (error) => errorText(error) === mutation.code,
        async () => {
          staleCheck(generation);
          invalidateProbes(['tunnelStatus']);
          const status = await readTunnelStatus();
          staleCheck(generation);
          if (!mutation.confirmed(status)) return false;
          console.warn(mutation.lateReplyLog);
          return true;
        },
      ),
    'ZITI_IDENTITY_NATIVE_MUTATION_IN_PROGRESS',
  );
}

/** Drops the local identity so that the next enrolment creates a new one. */
export async function forceReenrollIdentity(authGeneration: number, generation: number): Promise<void> {
  try {
    await mutateIdentity(
      {
        command: 'ziti_force_reenroll',
        args: { expectedAuthGeneration: authGeneration },
        timeoutMs: 320_000,
        code: 'ZITI_IDENTITY_RESET_UI_TIMEOUT',
        confirmed: isIdentityCleanupConfirmed,
        lateReplyLog: '[bootstrap] identity reset reply timed out after cleanup was confirmed',
      },
      generation,
    );
  } catch (error) {
    throw codeError(`ZITI_IDENTITY_RESET_FAILED: ${userErrorMessage(error)}`);
  }
}

async function enrol(authGeneration: number, generation: number): Promise<'done'> {
  const name = await deviceName();
  staleCheck(generation);
  try {
    await mutateIdentity(
      {
        command: 'ziti_enroll',
        args: { deviceName: name, expectedAuthGeneration: authGeneration },
        timeoutMs: 100_000,
        code: 'ZITI_ENROLL_UI_TIMEOUT',
        confirmed: (status) => status?.identity_present === true,
        lateReplyLog: '[bootstrap] enrollment reply timed out after identity was committed',
      },
      generation,
    );
  } catch (error) {
    const text = errorText(error);
    if (text.includes('identity_revoked') || text.includes('已被管理员吊销')) {
      flowHooks.onRevoked(REVOKED_TEXT);
      throw codeError('identity_revoked');
    }
    throw error;
  }
  staleCheck(generation);
  return 'done';
}

function verdict(status: ZitiIdentityStatus): 'revoked' | 'reenroll' | 'valid' {
  if (status?.revoked === true) return 'revoked';
  if (status?.requires_reenroll === true) return 'reenroll';
  return 'valid';
}

async function runEnrollStep(authGeneration: number, generation: number): Promise<'done' | 'skipped'> {
  await getPrimaryAccessToken({ syncNative: true });
  staleCheck(generation);
  const status = await readTunnelStatus();
  staleCheck(generation);
  if (status?.identity_present !== true) return enrol(authGeneration, generation);
  const revoked = (): never => {
    flowHooks.onRevoked(REVOKED_TEXT);
    throw codeError('identity_revoked');
  };
  let answer: ZitiIdentityStatus;
  try {
    answer = await verifyIdentity(generation);
    staleCheck(generation);
  } catch (error) {
    staleCheck(generation);
    const text = errorText(error);
    if (text.includes('identity_revoked') || text.includes('ZITI_IDENTITY_RESET_FAILED')) throw error;
    if (!isAuthExpiredError(error)) {
      console.warn('[bootstrap] verify_identity failed:', redactText(error));
      return 'skipped';
    }
    const token = await getPrimaryAccessToken({ force: true, syncNative: true });
    staleCheck(generation);
    if (!token) throw codeError('AUTH_EXPIRED');
    const again = verdict(await verifyIdentity(generation));
    staleCheck(generation);
    if (again === 'revoked') revoked();
    if (again === 'valid') return 'skipped';
    console.info('[bootstrap] token refreshed; identity requires re-enroll');
    await forceReenrollIdentity(authGeneration, generation);
    staleCheck(generation);
    return enrol(authGeneration, generation);
  }
  const result = verdict(answer);
  if (result === 'revoked') revoked();
  if (result === 'valid') return 'skipped';
  console.info('[bootstrap] requires_reenroll=true, refreshing identity');
  await forceReenrollIdentity(authGeneration, generation);
  staleCheck(generation);
  return enrol(authGeneration, generation);
}

// ---------------------------------------------------------------- steps

/**
 * Whether an outdated answer is about a helper that is there. The version probe also answers
 * "outdated" when nothing is installed at all: that is a first install (below), not an update.
 * When the presence cannot be read, the update runs as before (it also repairs a service whose
 * state could not be read).
 */
async function helperPresent(): Promise<boolean> {
  try {
    return await readHelperInstalled();
  } catch {
    return true;
  }
}

async function runHelperStep(generation: number): Promise<'done' | 'skipped'> {
  const outdated = await readHelperOutdated();
  staleCheck(generation);
  const update = outdated && (await helperPresent());
  staleCheck(generation);
  if (update) {
    showToast('正在更新网络助手...');
    try {
      await runHelperAdmin('update_helper_binary');
    } catch (error) {
      staleCheck(generation);
      showToast(`网络助手更新失败: ${userErrorMessage(error)}`, true);
      throw error;
    }
    staleCheck(generation);
    showToast('网络助手已更新');
  }
  const installed = await readHelperInstalled();
  staleCheck(generation);
  if (installed) {
    document.getElementById('install-banner')?.classList.remove('visible');
    return 'skipped';
  }
  await runHelperAdmin('install_privileged_helper');
  staleCheck(generation);
  document.getElementById('install-banner')?.classList.remove('visible');
  return 'done';
}

function adoptConnected(state: VpnState): void {
  connectionState.current = { ...defaultVpnState, ...state };
  renderConnectionStatus(connectionState.current);
}

async function readStateOrNull(): Promise<VpnState | null> {
  try {
    return await readVpnState();
  } catch {
    return null;
  }
}

async function runConnectStep(forceConnect: boolean, authGeneration: number, generation: number): Promise<'done' | 'skipped'> {
  const before = await readVpnState();
  staleCheck(generation);
  const intent = await readUserIntent();
  staleCheck(generation);
  if (intent === 'disconnected' && !forceConnect) {
    console.info('[bootstrap] skipping auto-connect: user_intent=disconnected');
    return 'skipped';
  }
  try {
    await connectWithRetry({ preserveIntentOnFailure: true, expectedAuthGeneration: authGeneration });
  } catch (error) {
    staleCheck(generation);
    const after = await readStateOrNull();
    staleCheck(generation);
    if (after?.status === 'Connected') {
      adoptConnected(after);
      return 'done';
    }
    if (isTransientConnectError(error)) {
      scheduleRepairRetry();
      showToast('网络暂时不可用，将在后台自动重试连接', true);
    }
    throw error;
  }
  staleCheck(generation);
  return before?.status === 'Connected' ? 'skipped' : 'done';
}

function runStep(id: StepId, forceConnect: boolean, authGeneration: number, generation: number): Promise<'done' | 'skipped'> {
  switch (id) {
    case 'helper':
      return runHelperStep(generation);
    case 'enroll-ziti':
      return runEnrollStep(authGeneration, generation);
    default:
      return runConnectStep(forceConnect, authGeneration, generation);
  }
}

// ---------------------------------------------------------------- the run

function hidePanelAfterStop(): void {
  bootstrapState.active = false;
  bootstrapState.error = null;
  bootstrapState.failedAt = null;
  renderBootstrapPanel();
}

/** Marks every step done; shown for 600 ms when the panel was showing anything. */
function markComplete(generation: number): void {
  const wasShowing = bootstrapState.active || bootstrapState.failedAt !== null || bootstrapState.error !== null;
  if (bootstrapState.steps.length === 0) bootstrapState.steps = freshSteps();
  for (const step of bootstrapState.steps) step.status = 'done';
  bootstrapState.currentIndex = bootstrapState.steps.length;
  bootstrapState.error = null;
  bootstrapState.failedAt = null;
  bootstrapState.done = true;
  bootstrapState.active = wasShowing;
  renderBootstrapPanel();
  runBackgroundTask('store-launch-after-connected', () => flowHooks.onStoreLaunchRequested());
  runBackgroundTask('harness-setup-after-connected', () => flowHooks.onHarnessSetupRequested());
  const hide = () => {
    if (!isCurrentSession(generation) || !bootstrapState.done || connectionState.current.status !== 'Connected') return;
    hidePanelAfterStop();
  };
  if (wasShowing) setTimeout(hide, CONNECTED_COMPLETE_HIDE_MS);
  else hide();
}

/** A "Connected" state seen outside a run completes the bootstrap; answers whether it did. */
export function completeBootstrapFromConnected(state: VpnState): boolean {
  if (state.status !== 'Connected' || runQueue.busy) return false;
  if (bootstrapState.done && !bootstrapState.active && !bootstrapState.failedAt && !bootstrapState.error) return false;
  markComplete(currentSessionGeneration());
  return true;
}

export interface BootstrapOptions {
  forceConnect?: boolean;
}

/** The device bootstrap: merged per session generation, with one pending re-run at most. */
export async function runBootstrap(options: BootstrapOptions = {}): Promise<void> {
  const generation = currentSessionGeneration();
  const force = options.forceConnect ?? false;
  if (!runQueue.request(generation, force)) {
    if (isCurrentSession(generation) && force) bootstrapState.forceConnect = true;
    return;
  }
  try {
    await runAdmitted(generation, force);
  } catch (error) {
    if (isCurrentSession(generation)) outerFailure(error);
  } finally {
    const next = runQueue.finish(generation);
    if (next && isCurrentSession(next.generation)) {
      runBackgroundTask('bootstrap-queued-retry', () => runBootstrap({ forceConnect: next.force }));
    }
    if (!runQueue.busy) repairScheduler.wakeParked();
  }
}

async function runAdmitted(generation: number, force: boolean): Promise<void> {
  bootstrapState.enrolmentAwaitsNetwork = false;
  const onlineGeneration = connectionState.onlineGeneration;
  if (!isCurrentSession(generation)) return;
  const authGeneration = await readAuthGeneration();
  if (!isCurrentSession(generation)) return;
  Object.assign(bootstrapState, {
    active: true,
    steps: freshSteps(),
    currentIndex: -1,
    error: null,
    failedAt: null,
    done: false,
    forceConnect: force,
  });
  renderBootstrapPanel();
  for (let index = 0; index < bootstrapState.steps.length; index++) {
    const step = bootstrapState.steps[index] as BootstrapStep;
    bootstrapState.currentIndex = index;
    step.status = 'running';
    renderBootstrapPanel();
    let result: 'done' | 'skipped';
    try {
      result = await runStep(step.id, bootstrapState.forceConnect, authGeneration, generation);
    } catch (error) {
      await stepFailed(step, error, generation, onlineGeneration);
      return;
    }
    if (!isCurrentSession(generation)) return;
    step.status = result;
    renderBootstrapPanel();
  }
  if (!isCurrentSession(generation)) return;
  bootstrapState.done = true;
  bootstrapState.currentIndex = bootstrapState.steps.length;
  renderBootstrapPanel();
  setTimeout(() => {
    if (!isCurrentSession(generation) || !bootstrapState.done) return;
    bootstrapState.active = false;
    renderBootstrapPanel();
  }, BOOTSTRAP_COMPLETE_HIDE_MS);
  requestDashboardRefresh('bootstrap-complete');
  await flowHooks.onStoreLaunchRequested();
  await flowHooks.onHarnessSetupRequested();
  runBackgroundTask('announcements-bootstrap', () => flowHooks.loadAnnouncements());
}

async function stepFailed(step: BootstrapStep, error: unknown, generation: number, onlineGeneration: number): Promise<void> {
  if (!isCurrentSession(generation)) return;
  if (isConnectCancelled(error)) {
    step.status = 'skipped';
    hidePanelAfterStop();
    return;
  }
  if (isAuthExpiredError(error)) {
    await expireSession();
    showToast('登录已过期，请重新登录', true);
    hidePanelAfterStop();
    return;
  }
  const state = await readStateOrNull();
  if (!isCurrentSession(generation)) return;
  if (state?.status === 'Connected') {
    adoptConnected(state);
    markComplete(generation);
    return;
  }
  const transient = isTransientConnectError(error);
  if (step.id === 'enroll-ziti' && transient) {
    bootstrapState.enrolmentAwaitsNetwork = true;
    if (connectionState.onlineGeneration !== onlineGeneration) runQueue.request(generation, bootstrapState.forceConnect);
  }
  step.status = 'error';
  if (step.id !== 'connect') recordClientFailure(`bootstrap-${step.id}`, error);
  bootstrapState.error = errorText(error);
  bootstrapState.failedAt = step.id;
  renderBootstrapPanel();
  if (step.id === 'connect' || (step.id === 'enroll-ziti' && transient)) {
    runBackgroundTask('connection-diagnostics', () => flowHooks.showConnectionDiagnostics(error));
  }
}

function outerFailure(error: unknown): void {
  bootstrapState.enrolmentAwaitsNetwork = false;
  if (bootstrapState.steps.length === 0) bootstrapState.steps = freshSteps();
  const index = Math.min(Math.max(bootstrapState.currentIndex, 0), bootstrapState.steps.length - 1);
  const step = bootstrapState.steps[index] as BootstrapStep;
  step.status = 'error';
  const text = redactText(error, 1_000);
  Object.assign(bootstrapState, {
    active: true,
    done: false,
    currentIndex: index,
    failedAt: step.id,
    error: text || '初始化流程发生未知错误',
  });
  recordClientFailure('bootstrap-runtime', error);
  console.error('[bootstrap] outer lifecycle failure');
  renderBootstrapPanel();
}

/** Session changes forget that an enrolment waits for the network. */
export function forgetBootstrapSession(): void {
  bootstrapState.enrolmentAwaitsNetwork = false;
}

// ---------------------------------------------------------------- panel

const STEP_ICONS: Record<StepStatus, () => string> = {
  done: () => iconHtml('check_circle', true, 20),
  skipped: () => iconHtml('check_circle', true, 20),
  running: () => loadingAnimationHtml('bootstrap-loader'),
  error: () => iconHtml('error', true, 20),
  pending: () => iconHtml('radio_button_unchecked', false, 20),
};

export function renderBootstrapPanel(): void {
  const status = document.getElementById('home-status-text');
  if (status) status.textContent = homeStatusText(connectionState.current);
  const panel = document.getElementById('bootstrap-panel');
  if (!panel) return;
  if (!bootstrapState.active) {
    panel.classList.remove('visible');
    panel.innerHTML = '';
    return;
  }
  panel.classList.add('visible');
  const failed = bootstrapState.failedAt !== null;
  const title = failed ? '初始化未完成' : bootstrapState.done ? '已就绪' : '正在准备您的安全连接…';
  const steps = bootstrapState.steps
    .map(
      (step) =>
        `<div class="bootstrap-step bootstrap-step-${step.status}">` +
        `<span class="bootstrap-step-icon">${STEP_ICONS[step.status]()}</span>` +
        `<span class="bootstrap-step-label">${escapeHtml(step.label)}</span></div>`,
    )
    .join('');
  const errorBlock = failed
    ? `<div class="bootstrap-error">${escapeHtml(bootstrapState.error || '未知错误')}</div>` +
      '<button id="bootstrap-retry" class="bootstrap-retry-btn" type="button">重试</button>'
    : '';
  panel.innerHTML =
    `<div class="bootstrap-card"><div class="bootstrap-title">${escapeHtml(title)}</div>` +
    `<div class="bootstrap-steps">${steps}</div>${errorBlock}</div>`;
  document.getElementById('bootstrap-retry')?.addEventListener('click', () => {
    runBackgroundTask('bootstrap-manual-retry', () => runBootstrap({ forceConnect: bootstrapState.forceConnect }));
  });
}
