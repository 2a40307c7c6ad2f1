// The AI tool configurations behind the private-models page: OpenCode, WorkBuddy (models, MCP,
// skill marketplace) and VA-vozez. The native side writes each tool's files after a backup; the
// page calls its commands under two gates, bounds every wait, and remembers the backups for a
// roll-back. VA-vozez is detected, installed or repaired and initialised before it is configured.
import { invoke } from '../bridge/native_bridge';
import { appStoreResource } from '../auth/identity_config';
import { assertSignedInSession, currentSessionGeneration, readAuthGeneration } from '../auth/session_state';
import { ExclusiveRunner } from '../core/gates';
import { abortableSleep, codeError, systemClock, withTimeout } from '../core/timeouts';
import { redactText } from '../errors/redact';
import { flowHooks } from '../shell/flow_hooks';
import { showToast } from '../shell/toast';

export const LLM_CONFIG_OPERATION_IN_PROGRESS = 'LLM_CONFIG_OPERATION_IN_PROGRESS';
export const LLM_CONFIG_NATIVE_OPERATION_IN_PROGRESS = 'LLM_CONFIG_NATIVE_OPERATION_IN_PROGRESS';
export const LLM_CONFIG_RESULT_UNCONFIRMED_TIMEOUT = 'LLM_CONFIG_RESULT_UNCONFIRMED_TIMEOUT';
export const CV_BUDDY_SETUP_IN_PROGRESS = 'CV_BUDDY_SETUP_IN_PROGRESS';

export const CONFIGURE_TIMEOUT_MS = 30_000;
export const ROLLBACK_TIMEOUT_MS = 10_000;
export const MARKETPLACE_TIMEOUT_MS = 95_000;
export const CV_BUDDY_STATUS_TIMEOUT_MS = 5_000;
export const CV_BUDDY_INSTALL_TIMEOUT_MS = 720_000;
export const CV_BUDDY_POLL_PAUSE_MS = 1_000;
export const CV_BUDDY_INIT_WINDOW_MS = 90_000;
export const CV_BUDDY_INSTALLER_REQUEST_ID = 'va-vozez-installer';

/** Answer of `configure_opencode`, `configure_workbuddy` and `configure_workbuddy_mcp`. */
export interface ToolConfigResult {
  path: string;
  backup_path: string | null;
  launcher_path: string;
  changed: boolean;
}

/** The three files a VA-vozez configuration backed up; each a path or null. */
export interface DshBackupPaths {
  settings_path: string | null;
  credentials_path: string | null;
  patch_path: string | null;
}

/** Answer of `configure_dsh_desktop`. */
export interface DshConfigResult {
  settings_path: string;
  patch_path: string;
  backup_paths: DshBackupPaths;
  changed: boolean;
}

/** Answer of `configure_workbuddy_marketplace`. */
export interface MarketplaceResult {
  action: string;
  config_dir: string;
  source_url: string;
}

/** Answer of `get_cv_buddy_status` and `ensure_cv_buddy_installed` (the fields the page reads). */
export interface CvBuddyStatus {
  supported?: boolean;
  canAutoInstall?: boolean;
  installed?: boolean;
  versionSupported?: boolean;
  version?: string | null;
  profileState?: string;
  ready?: boolean;
}

const configurationGate = new ExclusiveRunner();
const nativeCallGate = new ExclusiveRunner();
const cvBuddySetupGate = new ExclusiveRunner();

// ---------------------------------------------------------------- answers as records

const record = (value: unknown): Record<string, unknown> => (value && typeof value === 'object' ? (value as Record<string, unknown>) : {});
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const path = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

export function toToolConfigResult(value: unknown): ToolConfigResult {
  const answer = record(value);
  return {
    path: text(answer.path),
    backup_path: path(answer.backup_path),
    launcher_path: text(answer.launcher_path),
    changed: answer.changed === true,
  };
}

/** A backup set with at least one path, or null. */
export function toDshBackupPaths(value: unknown): DshBackupPaths | null {
  const answer = record(value);
  const paths = { settings_path: path(answer.settings_path), credentials_path: path(answer.credentials_path), patch_path: path(answer.patch_path) };
  return paths.settings_path || paths.credentials_path || paths.patch_path ? paths : null;
}

export function toDshConfigResult(value: unknown): DshConfigResult {
  const answer = record(value);
  return {
    settings_path: text(answer.settings_path),
    patch_path: text(answer.patch_path),
    backup_paths: toDshBackupPaths(answer.backup_paths) ?? { settings_path: null, credentials_path: null, patch_path: null },
    changed: answer.changed === true,
  };
}

export function toMarketplaceResult(value: unknown): MarketplaceResult {
  const answer = record(value);
  return { action: text(answer.action), config_dir: text(answer.config_dir), source_url: text(answer.source_url) };
}

// ---------------------------------------------------------------- remembered backups

export const rememberedBackups = {
  opencode: null as string | null,
  workbuddy: null as string | null,
  workbuddyMcp: null as string | null,
  dsh: null as DshBackupPaths | null,
};

/** Session reset: no backup of an earlier session may be restored from this page. */
export function forgetBackups(): void {
  rememberedBackups.opencode = null;
  rememberedBackups.workbuddy = null;
  rememberedBackups.workbuddyMcp = null;
  rememberedBackups.dsh = null;
}

// ---------------------------------------------------------------- command calls

/**
 * One configure or roll-back command through the native call gate, which stays shut until the
 * command itself answers; the wait for it ends after `limitMs` with the unconfirmed code.
 */
export function callLlmConfigCommand<T = unknown>(command: string, args: Record<string, unknown>, limitMs: number): Promise<T> {
  const call = nativeCallGate.run(() => invoke<T>(command, args), LLM_CONFIG_NATIVE_OPERATION_IN_PROGRESS);
  return withTimeout(call, limitMs, LLM_CONFIG_RESULT_UNCONFIRMED_TIMEOUT);
}

/** Hands the model token to the native side; a missing token does not stop a configuration. */
async function handOverModelToken(): Promise<void> {
  try {
    await flowHooks.getModelAccessToken({ syncNative: true });
  } catch (error) {
    console.warn('[llm-config] model token hand-over failed:', redactText(error));
  }
}

interface Step {
  command: string;
  args?: Record<string, unknown>;
  limitMs: number;
  modelToken: boolean;
}

/** A configure or roll-back step inside the configuration gate, checked against the session after every await. */
function runConfigStep(step: Step): Promise<unknown> {
  return configurationGate.run(async () => {
    const generation = currentSessionGeneration();
    assertSignedInSession(generation);
    const authGeneration = await readAuthGeneration();
    assertSignedInSession(generation);
    if (step.modelToken) {
      await handOverModelToken();
      assertSignedInSession(generation);
    }
    const answer = await callLlmConfigCommand(step.command, { ...step.args, expectedAuthGeneration: authGeneration }, step.limitMs);
    assertSignedInSession(generation);
    return answer;
  }, LLM_CONFIG_OPERATION_IN_PROGRESS);
}

export async function configureOpenCode(): Promise<ToolConfigResult> {
  return toToolConfigResult(await runConfigStep({ command: 'configure_opencode', limitMs: CONFIGURE_TIMEOUT_MS, modelToken: true }));
}

export async function configureWorkBuddy(): Promise<ToolConfigResult> {
  return toToolConfigResult(await runConfigStep({ command: 'configure_workbuddy', limitMs: CONFIGURE_TIMEOUT_MS, modelToken: true }));
}

export async function configureWorkBuddyMcp(): Promise<ToolConfigResult> {
  return toToolConfigResult(await runConfigStep({ command: 'configure_workbuddy_mcp', limitMs: CONFIGURE_TIMEOUT_MS, modelToken: false }));
}

export async function configureMarketplace(): Promise<MarketplaceResult> {
  return toMarketplaceResult(
    await runConfigStep({ command: 'configure_workbuddy_marketplace', limitMs: MARKETPLACE_TIMEOUT_MS, modelToken: false }),
  );
}

export type RollbackTool = 'opencode' | 'workbuddy' | 'workbuddyMcp';

const ROLLBACK_COMMANDS: Readonly<Record<RollbackTool, string>> = {
  opencode: 'rollback_opencode',
  workbuddy: 'rollback_workbuddy',
  workbuddyMcp: 'rollback_workbuddy_mcp',
};

/** Restores one tool's backup; answers the restored path. */
export async function rollbackTool(tool: RollbackTool, backupPath: string): Promise<string> {
  const answer = await runConfigStep({ command: ROLLBACK_COMMANDS[tool], args: { backupPath }, limitMs: ROLLBACK_TIMEOUT_MS, modelToken: false });
  return text(answer);
}

/** Restores the VA-vozez backup set; answers the restored paths. */
export async function rollbackCvBuddy(backupPaths: DshBackupPaths): Promise<string> {
  const answer = await runConfigStep({
    command: 'rollback_dsh_desktop',
    args: { backupPaths: { ...backupPaths } },
    limitMs: ROLLBACK_TIMEOUT_MS,
    modelToken: false,
  });
  return text(answer);
}

// ---------------------------------------------------------------- VA-vozez

/** The progress text for a status record. */
export function cvBuddyStatusText(status: CvBuddyStatus): string {
  if (!status.supported || !status.canAutoInstall) return '当前系统暂不支持 VA-vozez 自动安装';
  if (!status.installed) return '未检测到 VA-vozez，正在从集团应用商店安全下载并自动安装…';
  if (!status.versionSupported) return `检测到 VA-vozez ${status.version || '未知版本'}，正在自动更新到兼容版本…`;
  if (status.profileState === 'invalid') return '检测到 VA-vozez 初始化文件异常，正在备份并自动修复…';
  return '正在启动 VA-vozez 并完成首次初始化…';
}

function installCvBuddy(accessToken: string, code: string): Promise<CvBuddyStatus> {
  const call = cvBuddySetupGate.run(() => invoke<CvBuddyStatus>('ensure_cv_buddy_installed', { accessToken }), CV_BUDDY_SETUP_IN_PROGRESS);
  return withTimeout(call, CV_BUDDY_INSTALL_TIMEOUT_MS, code).then((value) => record(value) as CvBuddyStatus);
}

/** Polls readiness once a second for one initialisation window; true when VA-vozez became ready. */
async function awaitInitialisation(generation: number): Promise<boolean> {
  const end = systemClock() + CV_BUDDY_INIT_WINDOW_MS;
  while (systemClock() < end) {
    await abortableSleep(CV_BUDDY_POLL_PAUSE_MS);
    assertSignedInSession(generation);
    const ready = await withTimeout(invoke<boolean>('dsh_desktop_ready'), CV_BUDDY_STATUS_TIMEOUT_MS, 'CV_BUDDY_STATUS_TIMEOUT');
    assertSignedInSession(generation);
    if (ready === true) return true;
  }
  return false;
}

/** Detects, installs or repairs and initialises VA-vozez; resolves once it is ready. */
export async function ensureCvBuddyReady(generation: number): Promise<void> {
  const status = record(
    await withTimeout(invoke<CvBuddyStatus>('get_cv_buddy_status'), CV_BUDDY_STATUS_TIMEOUT_MS, 'CV_BUDDY_STATUS_TIMEOUT'),
  ) as CvBuddyStatus;
  assertSignedInSession(generation);
  if (!status.supported || !status.canAutoInstall) throw codeError('CV_BUDDY_AUTO_INSTALL_UNSUPPORTED');
  let accessToken: string;
  try {
    const authGeneration = await readAuthGeneration();
    const token = record(
      await flowHooks.requestServiceToken({
        requestId: CV_BUDDY_INSTALLER_REQUEST_ID,
        service: 'app-store',
        audience: appStoreResource(),
        authGeneration,
      }),
    ).token;
    if (typeof token !== 'string' || token === '') throw codeError('TOKEN_REFRESH_FAILED');
    accessToken = token;
  } catch (error) {
    // A VA-vozez that is ready already needs no installation check.
    if (status.ready === true) return;
    throw error;
  }
  if (status.ready !== true) showToast(cvBuddyStatusText(status));
  const installed = await installCvBuddy(accessToken, 'CV_BUDDY_INSTALL_TIMEOUT');
  assertSignedInSession(generation);
  if (installed.ready === true) return;
  showToast('VA-vozez 已启动，正在准备 AI 工作台，请稍候…');
  if (await awaitInitialisation(generation)) return;
  const repaired = await installCvBuddy(accessToken, 'CV_BUDDY_REPAIR_TIMEOUT');
  assertSignedInSession(generation);
  if (repaired.ready === true) return;
  showToast('首次初始化未完成，Zuro 正在自动修复并重试…');
  if (await awaitInitialisation(generation)) return;
  throw codeError('CV_BUDDY_INITIALIZATION_TIMEOUT');
}

/** Prepares VA-vozez and configures it, all inside the configuration gate. */
export function configureCvBuddy(): Promise<DshConfigResult> {
  return configurationGate.run(async () => {
    const generation = currentSessionGeneration();
    assertSignedInSession(generation);
    await ensureCvBuddyReady(generation);
    assertSignedInSession(generation);
    const authGeneration = await readAuthGeneration();
    assertSignedInSession(generation);
    await handOverModelToken();
    assertSignedInSession(generation);
    const answer = await callLlmConfigCommand('configure_dsh_desktop', { expectedAuthGeneration: authGeneration }, CONFIGURE_TIMEOUT_MS);
    assertSignedInSession(generation);
    return toDshConfigResult(answer);
  }, LLM_CONFIG_OPERATION_IN_PROGRESS);
}
