// The "应用配置" and "WorkBuddy Skill 市场" sections of the private-models page: one configure
// and one roll-back button per tool row, the result lines, the marketplace's manual fallback and
// the WorkBuddy guidance dialog.
import { showInfoDialog } from '../releases/info_dialog';
import { redactText, isStaleAuthError } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { escapeHtml } from '../shell/markup';
import { showToast } from '../shell/toast';
import {
  configureCvBuddy,
  configureMarketplace,
  configureOpenCode,
  configureWorkBuddy,
  configureWorkBuddyMcp,
  rememberedBackups,
  rollbackCvBuddy,
  rollbackTool,
  toDshBackupPaths,
  type DshConfigResult,
  type RollbackTool,
  type ToolConfigResult,
} from './llm_config';

export const BACKUP_SUFFIX = '，并创建可回滚备份';
export const GUIDE_IMAGE_SRC = '/guide/workbuddy-model-config.png';
export const MARKETPLACE_IDLE_TEXT = '一键添加 / 更新 Skill 市场';
export const MARKETPLACE_MANUAL_TEXT = '请复制地址手动添加';
export const MARKETPLACE_MANUAL_PATTERN = /Node\.js|CLI|运行时|WorkBuddy 官方 CLI/i;

const element = (id: string) => document.getElementById(id);
const button = (id: string) => document.getElementById(id) as HTMLButtonElement | null;

function setLine(id: string, line: string): void {
  const target = element(id);
  if (target) target.textContent = line;
}

function setHidden(id: string, hidden: boolean): void {
  const target = element(id);
  if (target) target.hidden = hidden;
}

/** Disables the button with its busy text; the returned restore re-enables it if it is still on the page. */
function markBusy(id: string, busyText: string, idleText: string): (final?: { disabled: boolean; text: string }) => void {
  const target = button(id);
  if (target) {
    target.disabled = true;
    target.textContent = busyText;
  }
  return (final = { disabled: false, text: idleText }) => {
    if (!target || !target.isConnected) return;
    target.disabled = final.disabled;
    target.textContent = final.text;
  };
}

/** The failure's user text in the result line and an error toast; nothing for a stale session. */
function showFailure(resultId: string, action: string, error: unknown): string | null {
  if (isStaleAuthError(error)) return null;
  console.warn(`[llm-config] ${action} failed:`, redactText(error));
  const message = userErrorMessage(error);
  setLine(resultId, message);
  showToast(message, true);
  return message;
}

// ---------------------------------------------------------------- OpenCode and WorkBuddy

interface ToolRow {
  tool: RollbackTool;
  action: string;
  resultId: string;
  configureId: string;
  rollbackId: string;
  idleText: string;
  configure: () => Promise<ToolConfigResult>;
  changedLine: (result: ToolConfigResult) => string;
  unchangedLine: (result: ToolConfigResult) => string;
  toasts: readonly [changed: string, unchanged: string];
  confirmText: string;
  rollbackToast: string;
}

const TOOL_ROWS: Readonly<Record<RollbackTool, ToolRow>> = {
  opencode: {
    tool: 'opencode',
    action: 'configure OpenCode',
    resultId: 'llm-opencode-result',
    configureId: 'btn-llm-configure-opencode',
    rollbackId: 'btn-llm-rollback-opencode',
    idleText: '配置',
    configure: configureOpenCode,
    changedLine: (result) => `已配置 ${result.path}`,
    unchangedLine: (result) => `配置已是最新：${result.path}`,
    toasts: ['OpenCode 已完成私有模型配置', 'OpenCode 配置无需更新'],
    confirmText: '确认恢复配置前的 OpenCode 备份？当前配置也会保留回滚前副本。',
    rollbackToast: 'OpenCode 配置已恢复',
  },
  workbuddy: {
    tool: 'workbuddy',
    action: 'configure WorkBuddy',
    resultId: 'llm-workbuddy-result',
    configureId: 'btn-llm-configure-workbuddy',
    rollbackId: 'btn-llm-rollback-workbuddy',
    idleText: '模型',
    configure: configureWorkBuddy,
    changedLine: (result) => `已配置 ${result.path}`,
    unchangedLine: (result) => `配置已是最新：${result.path}`,
    toasts: ['WorkBuddy 已完成私有模型配置', 'WorkBuddy 配置无需更新'],
    confirmText: '确认恢复配置前的 WorkBuddy 备份？当前配置也会保留回滚前副本。',
    rollbackToast: 'WorkBuddy 配置已恢复',
  },
  workbuddyMcp: {
    tool: 'workbuddyMcp',
    action: 'configure WorkBuddy MCP',
    resultId: 'mcp-workbuddy-result',
    configureId: 'btn-mcp-configure-workbuddy',
    rollbackId: 'btn-mcp-rollback-workbuddy',
    idleText: 'MCP',
    configure: configureWorkBuddyMcp,
    changedLine: (result) => `已配置 ${result.path}；启动器：${result.launcher_path}`,
    unchangedLine: (result) => `MCP 配置已是最新：${result.path}`,
    toasts: ['WorkBuddy MCP 已配置，重启 WorkBuddy 后生效', 'WorkBuddy MCP 配置无需更新'],
    confirmText: '确认恢复配置前的 WorkBuddy MCP 备份？当前配置也会保留回滚前副本。',
    rollbackToast: 'WorkBuddy MCP 配置已恢复，重启 WorkBuddy 后生效',
  },
};

async function onConfigureTool(row: ToolRow): Promise<void> {
  const restore = markBusy(row.configureId, '配置中…', row.idleText);
  try {
    const result = await row.configure();
    rememberedBackups[row.tool] = result.backup_path;
    setHidden(row.rollbackId, result.backup_path === null);
    const suffix = result.backup_path !== null ? BACKUP_SUFFIX : '';
    setLine(row.resultId, result.changed ? row.changedLine(result) + suffix : row.unchangedLine(result));
    showToast(result.changed ? row.toasts[0] : row.toasts[1]);
  } catch (error) {
    const message = showFailure(row.resultId, row.action, error);
    if (message !== null && row.tool === 'workbuddy') showWorkBuddyGuide(message);
  } finally {
    restore();
  }
}

async function onRollbackTool(row: ToolRow): Promise<void> {
  const backup = rememberedBackups[row.tool];
  if (!backup) return;
  if (!window.confirm(row.confirmText)) return;
  // A session reset while the box was open forgot the backup.
  if (rememberedBackups[row.tool] !== backup) return;
  try {
    const restored = await rollbackTool(row.tool, backup);
    rememberedBackups[row.tool] = null;
    setHidden(row.rollbackId, true);
    setLine(row.resultId, `已恢复 ${restored}`);
    showToast(row.rollbackToast);
  } catch (error) {
    if (isStaleAuthError(error)) return;
    console.warn(`[llm-config] roll back ${row.tool} failed:`, redactText(error));
    showToast(userErrorMessage(error), true);
  }
}

export const onConfigureOpenCode = () => onConfigureTool(TOOL_ROWS.opencode);
export const onConfigureWorkBuddy = () => onConfigureTool(TOOL_ROWS.workbuddy);
export const onConfigureWorkBuddyMcp = () => onConfigureTool(TOOL_ROWS.workbuddyMcp);
export const onRollbackOpenCode = () => onRollbackTool(TOOL_ROWS.opencode);
export const onRollbackWorkBuddy = () => onRollbackTool(TOOL_ROWS.workbuddy);
export const onRollbackWorkBuddyMcp = () => onRollbackTool(TOOL_ROWS.workbuddyMcp);

// ---------------------------------------------------------------- VA-vozez

const DSH_RESULT_ID = 'llm-dsh-result';
const DSH_ROLLBACK_ID = 'btn-llm-rollback-dsh';

/** Remembers a VA-vozez backup set (none when all three paths are empty) and shows its button accordingly. */
export function rememberCvBuddyBackups(backupPaths: unknown): void {
  rememberedBackups.dsh = toDshBackupPaths(backupPaths);
  setHidden(DSH_ROLLBACK_ID, rememberedBackups.dsh === null);
}

function dshLine(result: DshConfigResult, backedUp: boolean): string {
  if (!result.changed) return `配置已是最新：${result.settings_path}`;
  return `已配置 ${result.settings_path} 与 ${result.patch_path}${backedUp ? BACKUP_SUFFIX : ''}`;
}

export async function onConfigureCvBuddy(): Promise<void> {
  const restore = markBusy('btn-llm-configure-dsh', '自动准备中…', '一键配置');
  try {
    const result = await configureCvBuddy();
    rememberCvBuddyBackups(result.backup_paths);
    setLine(DSH_RESULT_ID, dshLine(result, rememberedBackups.dsh !== null));
    showToast(result.changed ? 'VA-vozez 已完成配置' : 'VA-vozez 配置无需更新');
  } catch (error) {
    showFailure(DSH_RESULT_ID, 'configure VA-vozez', error);
  } finally {
    restore();
  }
}

export async function onRollbackCvBuddy(): Promise<void> {
  const backup = rememberedBackups.dsh;
  if (!backup) return;
  if (!window.confirm('确认恢复配置前的 VA-vozez 备份？当前配置也会保留回滚前副本。')) return;
  if (rememberedBackups.dsh !== backup) return;
  try {
    const restored = await rollbackCvBuddy(backup);
    rememberedBackups.dsh = null;
    setHidden(DSH_ROLLBACK_ID, true);
    setLine(DSH_RESULT_ID, `已恢复 ${restored}`);
    showToast('VA-vozez 配置已恢复');
  } catch (error) {
    if (isStaleAuthError(error)) return;
    console.warn('[llm-config] roll back VA-vozez failed:', redactText(error));
    showToast(userErrorMessage(error), true);
  }
}

// ---------------------------------------------------------------- skill marketplace

const MARKETPLACE_RESULT_ID = 'marketplace-workbuddy-result';

export async function onConfigureMarketplace(): Promise<void> {
  const restore = markBusy('btn-marketplace-configure-workbuddy', '正在调用 WorkBuddy…', MARKETPLACE_IDLE_TEXT);
  let manual = false;
  try {
    const result = await configureMarketplace();
    const verb = result.action === 'added' ? '已添加' : '已更新';
    setLine(MARKETPLACE_RESULT_ID, `${verb} corvane-skills；配置目录：${result.config_dir}；来源：${result.source_url}`);
    showToast(`${verb}集团 Skill 市场，请刷新或重启 WorkBuddy`);
  } catch (error) {
    if (isStaleAuthError(error)) return;
    console.warn('[llm-config] configure the skill marketplace failed:', redactText(error));
    const message = userErrorMessage(error);
    if (MARKETPLACE_MANUAL_PATTERN.test(message)) {
      manual = true;
      setLine(MARKETPLACE_RESULT_ID, '未检测到可用的 WorkBuddy CLI/Node.js。请复制上方地址，在 WorkBuddy 的“添加市场”页面手动添加。');
      showToast('未检测到 Node.js，请复制市场地址手动添加', true);
    } else {
      setLine(MARKETPLACE_RESULT_ID, message);
      showToast(message, true);
    }
  } finally {
    // Without a usable CLI the button stays off until the page is loaded again.
    restore(manual ? { disabled: true, text: MARKETPLACE_MANUAL_TEXT } : undefined);
  }
}

// ---------------------------------------------------------------- WorkBuddy guidance

/** After a failed WorkBuddy models configuration: how to add the model by hand. */
export function showWorkBuddyGuide(message: string): void {
  showInfoDialog(
    'WorkBuddy 自动配置未完成',
    `<p>${escapeHtml(message)}</p>` +
      '<p>这通常是 WorkBuddy 正在占用配置文件、版本格式变化，或多个模型条目存在不兼容字段。你可以按下图在 WorkBuddy 中手动新增/修正模型。</p>' +
      `<img class="workbuddy-guide-image" src="${GUIDE_IMAGE_SRC}" alt="WorkBuddy 模型手动配置示例" />`,
  );
}
