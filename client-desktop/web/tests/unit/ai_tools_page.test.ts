// @vitest-environment happy-dom
// The AI tool rows of the private-models page, pressed through the rendered template: result lines,
// remembered backups and their roll-back buttons, confirmations, the marketplace's manual fallback,
// the WorkBuddy guidance dialog and the VA-vozez backup set handed over by the deep-link set-up.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const toasts: Array<{ text: string; error: boolean }> = [];
vi.mock('../../src/shell/toast', () => ({ showToast: (text: string, error = false) => void toasts.push({ text, error }) }));

let transport: FakeTransport;
let hooks: typeof import('../../src/shell/flow_hooks');
let state: typeof import('../../src/auth/session_state');
let confirm: ReturnType<typeof vi.fn>;

beforeEach(async () => {
  vi.resetModules();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  toasts.length = 0;
  document.body.innerHTML = '<div id="app"></div>';
  transport = new FakeTransport();
  transport.answers.set('get_auth_generation', { value: 3 });
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  state = await import('../../src/auth/session_state');
  state.sessionState.signedIn = true;
  hooks = await import('../../src/shell/flow_hooks');
  hooks.setFlowHooks({ getModelAccessToken: async () => 'model-token', requestServiceToken: async () => ({ token: 'store-token' }) });
  (await import('../../src/ai_tools/ai_tools_flows')).installAiToolPageFlows();
  (await import('../../src/shell/pages')).renderPages();
  confirm = vi.fn(() => true);
  window.confirm = confirm as unknown as typeof window.confirm;
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const text = (id: string) => document.getElementById(id)?.textContent;
const hidden = (id: string) => (document.getElementById(id) as HTMLElement).hidden;
const button = (id: string) => document.getElementById(id) as HTMLButtonElement;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function press(id: string): Promise<void> {
  button(id).click();
  for (let i = 0; i < 5; i++) await settle();
}

describe('OpenCode, WorkBuddy models and MCP rows', () => {
  it('a configuration with a backup offers the roll-back; a later one without a backup hides it and forgets the old one', async () => {
    transport.answers.set('configure_opencode', { value: { path: 'C:\\oc.json', backup_path: 'C:\\oc.bak', changed: true } });
    await press('btn-llm-configure-opencode');
    expect(text('llm-opencode-result')).toBe('已配置 C:\\oc.json，并创建可回滚备份');
    expect(hidden('btn-llm-rollback-opencode')).toBe(false);
    expect(toasts.at(-1)).toEqual({ text: 'OpenCode 已完成私有模型配置', error: false });
    expect([button('btn-llm-configure-opencode').disabled, text('btn-llm-configure-opencode')]).toEqual([false, '配置']);

    transport.answers.set('configure_opencode', { value: { path: 'C:\\oc.json', backup_path: null, changed: false } });
    await press('btn-llm-configure-opencode');
    expect(text('llm-opencode-result')).toBe('配置已是最新：C:\\oc.json');
    expect(hidden('btn-llm-rollback-opencode')).toBe(true);
    expect(toasts.at(-1)?.text).toBe('OpenCode 配置无需更新');
    await press('btn-llm-rollback-opencode');
    expect(confirm).not.toHaveBeenCalled();
    expect(transport.callsOf('rollback_opencode')).toHaveLength(0);
  });

  it.each([
    [{ path: 'mcp.json', backup_path: 'mcp.bak', launcher_path: 'C:\\link.exe', changed: true }, '已配置 mcp.json；启动器：C:\\link.exe，并创建可回滚备份', 'WorkBuddy MCP 已配置，重启 WorkBuddy 后生效'],
    [{ path: 'mcp.json', backup_path: null, launcher_path: 'C:\\link.exe', changed: true }, '已配置 mcp.json；启动器：C:\\link.exe', 'WorkBuddy MCP 已配置，重启 WorkBuddy 后生效'],
    [{ path: 'mcp.json', backup_path: null, launcher_path: 'C:\\link.exe', changed: false }, 'MCP 配置已是最新：mcp.json', 'WorkBuddy MCP 配置无需更新'],
  ])('MCP answer %j', async (answer, line, toast) => {
    transport.answers.set('configure_workbuddy_mcp', { value: answer });
    await press('btn-mcp-configure-workbuddy');
    expect(text('mcp-workbuddy-result')).toBe(line);
    expect(toasts.at(-1)?.text).toBe(toast);
    expect(hidden('btn-mcp-rollback-workbuddy')).toBe(answer.backup_path === null);
  });

  it('roll-back: declining does nothing; a failure keeps the backup; a success forgets it and hides the button', async () => {
    transport.answers.set('configure_workbuddy', { value: { path: 'wb.json', backup_path: 'wb.bak', changed: true } });
    await press('btn-llm-configure-workbuddy');

    confirm.mockReturnValueOnce(false);
    await press('btn-llm-rollback-workbuddy');
    expect(confirm).toHaveBeenCalledWith('确认恢复配置前的 WorkBuddy 备份？当前配置也会保留回滚前副本。');
    expect(transport.callsOf('rollback_workbuddy')).toHaveLength(0);

    transport.answers.set('rollback_workbuddy', { error: '备份文件不存在' });
    await press('btn-llm-rollback-workbuddy');
    expect(toasts.at(-1)).toEqual({ text: '备份文件不存在', error: true });
    expect(text('llm-workbuddy-result')).toBe('已配置 wb.json，并创建可回滚备份');
    expect(hidden('btn-llm-rollback-workbuddy')).toBe(false);

    transport.answers.set('rollback_workbuddy', { value: 'C:\\wb.json' });
    await press('btn-llm-rollback-workbuddy');
    expect(transport.callsOf('rollback_workbuddy').map((call) => call.args.backupPath)).toEqual(['wb.bak', 'wb.bak']);
    expect(text('llm-workbuddy-result')).toBe('已恢复 C:\\wb.json');
    expect(toasts.at(-1)?.text).toBe('WorkBuddy 配置已恢复');
    expect(hidden('btn-llm-rollback-workbuddy')).toBe(true);
  });

  it('a session reset forgets the backups: the still shown buttons do nothing', async () => {
    transport.answers.set('configure_opencode', { value: { path: 'oc.json', backup_path: 'oc.bak', changed: true } });
    await press('btn-llm-configure-opencode');
    hooks.runSessionResetSteps();
    await press('btn-llm-rollback-opencode');
    expect(confirm).not.toHaveBeenCalled();
    expect(transport.callsOf('rollback_opencode')).toHaveLength(0);
  });

  it('a failed WorkBuddy models configuration shows the user text, then the guidance dialog with the text escaped', async () => {
    transport.answers.set('configure_workbuddy', { error: 'models.json 格式无法识别 <entry>' });
    await press('btn-llm-configure-workbuddy');
    expect(text('llm-workbuddy-result')).toBe('models.json 格式无法识别 <entry>');
    expect(toasts.at(-1)).toEqual({ text: 'models.json 格式无法识别 <entry>', error: true });
    const dialog = document.getElementById('app-dialog') as HTMLElement;
    expect(dialog.querySelector('.app-dialog-title')?.textContent).toBe('WorkBuddy 自动配置未完成');
    expect(dialog.querySelector('.app-dialog-body p')?.innerHTML).toBe('models.json 格式无法识别 &lt;entry&gt;');
    const image = dialog.querySelector('img') as HTMLImageElement;
    expect([image.getAttribute('src'), image.alt, image.className]).toEqual(['/guide/workbuddy-model-config.png', 'WorkBuddy 模型手动配置示例', 'workbuddy-guide-image']);
  });

  it('a stale session ends the operation without a line, a toast or the dialog', async () => {
    transport.answers.set('configure_workbuddy', () => {
      state.sessionState.sessionGeneration += 1;
      return { value: { path: 'wb.json', backup_path: 'wb.bak', changed: true } };
    });
    await press('btn-llm-configure-workbuddy');
    expect(text('llm-workbuddy-result')).toBe('模型尚未配置');
    expect(toasts).toEqual([]);
    expect(document.getElementById('app-dialog')).toBeNull();
    expect(hidden('btn-llm-rollback-workbuddy')).toBe(true);
  });
});

describe('a configure command that answers after its limit', () => {
  it('shows the unconfirmed text, then the native in-progress code, then runs normally once it answered', async () => {
    vi.useFakeTimers();
    transport.answers.set('configure_opencode', { defer: true });
    button('btn-llm-configure-opencode').click();
    await vi.advanceTimersByTimeAsync(0);
    expect([button('btn-llm-configure-opencode').disabled, text('btn-llm-configure-opencode')]).toEqual([true, '配置中…']);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(text('llm-opencode-result')).toBe('模型配置操作超时，结果尚未确认；请先检查目标配置文件，再决定是否重试。');
    expect(button('btn-llm-configure-opencode').disabled).toBe(false);

    button('btn-llm-configure-opencode').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(text('llm-opencode-result')).toBe('LLM_CONFIG_NATIVE_OPERATION_IN_PROGRESS');

    const [late] = transport.deferred.splice(0);
    transport.reply(late.id, { value: { path: 'late.json', backup_path: 'late.bak', changed: true } });
    await vi.advanceTimersByTimeAsync(0);
    expect(text('llm-opencode-result')).toBe('LLM_CONFIG_NATIVE_OPERATION_IN_PROGRESS');
    expect(hidden('btn-llm-rollback-opencode')).toBe(true);

    transport.answers.set('configure_opencode', { value: { path: 'oc.json', backup_path: null, changed: false } });
    button('btn-llm-configure-opencode').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(text('llm-opencode-result')).toBe('配置已是最新：oc.json');
  });
});

describe('VA-vozez row', () => {
  beforeEach(() => {
    transport.answers.set('get_cv_buddy_status', {
      value: { supported: true, canAutoInstall: true, installed: true, versionSupported: true, ready: true },
    });
    transport.answers.set('ensure_cv_buddy_installed', { value: { ready: true } });
  });

  it.each([
    [{ settings_path: 's.bak', credentials_path: null, patch_path: null }, true, '已配置 settings.json 与 patch.json，并创建可回滚备份'],
    [{ settings_path: null, credentials_path: null, patch_path: null }, false, '已配置 settings.json 与 patch.json'],
  ])('backup set %j', async (backups, offered, line) => {
    transport.answers.set('configure_dsh_desktop', {
      value: { settings_path: 'settings.json', patch_path: 'patch.json', backup_paths: backups, changed: true },
    });
    await press('btn-llm-configure-dsh');
    expect(text('llm-dsh-result')).toBe(line);
    expect(toasts.at(-1)?.text).toBe('VA-vozez 已完成配置');
    expect(hidden('btn-llm-rollback-dsh')).toBe(!offered);
    expect(text('btn-llm-configure-dsh')).toBe('一键配置');
    if (!offered) return;
    transport.answers.set('rollback_dsh_desktop', { value: 'settings.json' });
    await press('btn-llm-rollback-dsh');
    expect(transport.callsOf('rollback_dsh_desktop')[0].args).toEqual({ backupPaths: backups, expectedAuthGeneration: 3 });
    expect(text('llm-dsh-result')).toBe('已恢复 settings.json');
    expect(hidden('btn-llm-rollback-dsh')).toBe(true);
  });

  it('the deep-link set-up hands its backup set to the row; a set of nulls hides the button again', async () => {
    hooks.flowHooks.setCvBuddyBackups({ settings_path: null, credentials_path: 'c.bak', patch_path: null });
    expect(hidden('btn-llm-rollback-dsh')).toBe(false);
    hooks.flowHooks.setCvBuddyBackups({ settings_path: null, credentials_path: null, patch_path: null });
    expect(hidden('btn-llm-rollback-dsh')).toBe(true);
    await press('btn-llm-rollback-dsh');
    expect(confirm).not.toHaveBeenCalled();
  });

  it('the deep-link set-up runs the page’s own VA-vozez flow under the shared gate', async () => {
    transport.answers.set('configure_dsh_desktop', { value: { settings_path: 's', patch_path: 'p', backup_paths: null, changed: false } });
    await expect(hooks.flowHooks.configureCvBuddy()).resolves.toMatchObject({ changed: false });
    expect(transport.callsOf('ensure_cv_buddy_installed')).toHaveLength(1);
  });
});

describe('skill marketplace', () => {
  it.each([
    ['added', '已添加'],
    ['updated', '已更新'],
    ['unchanged', '已更新'],
  ])('action %s', async (action, verb) => {
    transport.answers.set('configure_workbuddy_marketplace', { value: { action, config_dir: 'C:\\wb', source_url: 'http://store/m.zip' } });
    await press('btn-marketplace-configure-workbuddy');
    expect(text('marketplace-workbuddy-result')).toBe(`${verb} corvane-skills；配置目录：C:\\wb；来源：http://store/m.zip`);
    expect(toasts.at(-1)?.text).toBe(`${verb}集团 Skill 市场，请刷新或重启 WorkBuddy`);
    expect([button('btn-marketplace-configure-workbuddy').disabled, text('btn-marketplace-configure-workbuddy')]).toEqual([false, '一键添加 / 更新 Skill 市场']);
  });

  it.each([
    ['WorkBuddy 官方 CLI 未安装', true],
    ['node.js runtime not found', true],
    ['缺少运行时', true],
    ['marketplace add exited with status 2', false],
  ])('failure %j: manual fallback %s', async (error, manual) => {
    transport.answers.set('configure_workbuddy_marketplace', { error });
    await press('btn-marketplace-configure-workbuddy');
    if (manual) {
      expect(text('marketplace-workbuddy-result')).toBe('未检测到可用的 WorkBuddy CLI/Node.js。请复制上方地址，在 WorkBuddy 的“添加市场”页面手动添加。');
      expect(toasts.at(-1)).toEqual({ text: '未检测到 Node.js，请复制市场地址手动添加', error: true });
      expect([button('btn-marketplace-configure-workbuddy').disabled, text('btn-marketplace-configure-workbuddy')]).toEqual([true, '请复制地址手动添加']);
    } else {
      expect(text('marketplace-workbuddy-result')).toBe(error);
      expect(toasts.at(-1)).toEqual({ text: error, error: true });
      expect(button('btn-marketplace-configure-workbuddy').disabled).toBe(false);
    }
  });
});
