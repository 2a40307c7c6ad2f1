// The AI tool configuration commands with the fake native side: what each sends, the two gates, a
// reply later than its limit, session changes, and the VA-vozez detection, installation and
// initialisation windows.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { FakeTransport } from './support/fake_transport';
import { outcome } from './support/outcome';

const toasts: string[] = [];
vi.mock('../../src/shell/toast', () => ({ showToast: (text: string) => void toasts.push(text) }));

let transport: FakeTransport;
let config: typeof import('../../src/ai_tools/llm_config');
let state: typeof import('../../src/auth/session_state');
let modelToken: Mock<() => Promise<unknown>>;
let serviceToken: Mock<(request: unknown) => Promise<unknown>>;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  toasts.length = 0;
  transport = new FakeTransport();
  transport.answers.set('get_auth_generation', { value: 7 });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  state = await import('../../src/auth/session_state');
  state.sessionState.signedIn = true;
  const hooks = await import('../../src/shell/flow_hooks');
  modelToken = vi.fn(async () => 'model-token');
  serviceToken = vi.fn(async () => ({ token: 'store-token', expiresAt: 0 }));
  hooks.setFlowHooks({ getModelAccessToken: modelToken, requestServiceToken: serviceToken });
  config = await import('../../src/ai_tools/llm_config');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const replyTo = (cmd: string, answer: { value: unknown } | { error: string }) => {
  const index = transport.deferred.findIndex((call) => call.cmd === cmd);
  const [call] = transport.deferred.splice(index, 1);
  transport.reply(call.id, answer);
};

describe('configure and roll back', () => {
  it.each([
    ['OpenCode', () => config.configureOpenCode(), 'configure_opencode', true],
    ['WorkBuddy models', () => config.configureWorkBuddy(), 'configure_workbuddy', true],
    ['WorkBuddy MCP', () => config.configureWorkBuddyMcp(), 'configure_workbuddy_mcp', false],
    ['the marketplace', () => config.configureMarketplace(), 'configure_workbuddy_marketplace', false],
  ])('%s sends the auth generation; only the model configurations hand the model token over', async (_name, run, cmd, handsOver) => {
    transport.answers.set(cmd, { value: { path: 'C:\\cfg.json', backup_path: 'C:\\cfg.bak', changed: true, action: 'added' } });
    await run();
    expect(transport.callsOf(cmd).map((call) => call.args)).toEqual([{ expectedAuthGeneration: 7 }]);
    expect(modelToken.mock.calls).toEqual(handsOver ? [[{ syncNative: true }]] : []);
  });

  it('a failed model-token hand-over does not stop the configuration', async () => {
    modelToken.mockRejectedValue(new Error('LLM_TOKEN_REFRESH_FAILED:500'));
    transport.answers.set('configure_opencode', { value: { path: 'p', backup_path: null, changed: false } });
    await expect(config.configureOpenCode()).resolves.toEqual({ path: 'p', backup_path: null, launcher_path: '', changed: false });
  });

  it('roll-backs send the remembered backup beside the generation and answer the restored path', async () => {
    transport.answers.set('rollback_workbuddy_mcp', { value: 'C:\\mcp.json' });
    transport.answers.set('rollback_dsh_desktop', { value: 'a; b' });
    await expect(config.rollbackTool('workbuddyMcp', 'C:\\mcp.bak')).resolves.toBe('C:\\mcp.json');
    const set = { settings_path: 's.bak', credentials_path: null, patch_path: 'p.bak' };
    await expect(config.rollbackCvBuddy(set)).resolves.toBe('a; b');
    expect(transport.callsOf('rollback_workbuddy_mcp')[0].args).toEqual({ backupPath: 'C:\\mcp.bak', expectedAuthGeneration: 7 });
    expect(transport.callsOf('rollback_dsh_desktop')[0].args).toEqual({ backupPaths: set, expectedAuthGeneration: 7 });
  });

  it.each([
    ['configure', () => config.configureWorkBuddy(), 'configure_workbuddy', 30_000],
    ['roll back', () => config.rollbackTool('opencode', 'b'), 'rollback_opencode', 10_000],
    ['marketplace', () => config.configureMarketplace(), 'configure_workbuddy_marketplace', 95_000],
  ])('%s: unconfirmed after its limit; the native gate refuses until the late answer, which is dropped', async (_name, run, cmd, limit) => {
    transport.answers.set(cmd, { defer: true });
    const first = outcome(run());
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(transport.deferred).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await first).toEqual({ error: 'LLM_CONFIG_RESULT_UNCONFIRMED_TIMEOUT' });

    // The configuration gate is free again, the native call gate is not.
    expect(await outcome(config.configureOpenCode())).toEqual({ error: 'LLM_CONFIG_NATIVE_OPERATION_IN_PROGRESS' });
    expect(transport.callsOf('configure_opencode')).toHaveLength(0);

    replyTo(cmd, { value: { path: 'late' } });
    await vi.advanceTimersByTimeAsync(0);
    transport.answers.set('configure_opencode', { value: { path: 'now', backup_path: null, changed: true } });
    expect(await outcome(config.configureOpenCode())).toEqual({ value: { path: 'now', backup_path: null, launcher_path: '', changed: true } });
  });

  it('one configuration or roll-back at a time, VA-vozez included', async () => {
    transport.answers.set('configure_workbuddy_mcp', { defer: true });
    const running = outcome(config.configureWorkBuddyMcp());
    for (const second of [() => config.configureOpenCode(), () => config.rollbackTool('workbuddy', 'b'), () => config.configureCvBuddy()]) {
      expect(await outcome(second())).toEqual({ error: 'LLM_CONFIG_OPERATION_IN_PROGRESS' });
    }
    await vi.advanceTimersByTimeAsync(0);
    replyTo('configure_workbuddy_mcp', { value: { path: 'm', launcher_path: 'l', changed: true } });
    expect(await running).toEqual({ value: { path: 'm', backup_path: null, launcher_path: 'l', changed: true } });
    expect(transport.calls.map((call) => call.cmd).filter((cmd) => cmd !== 'get_auth_generation')).toEqual(['configure_workbuddy_mcp']);
  });

  it('an answer that arrives after a sign-out or session change ends silently as stale', async () => {
    transport.answers.set('configure_opencode', { defer: true });
    const running = outcome(config.configureOpenCode());
    await vi.advanceTimersByTimeAsync(0);
    state.sessionState.sessionGeneration += 1;
    replyTo('configure_opencode', { value: { path: 'p', changed: true } });
    expect(await running).toEqual({ error: 'AUTH_OPERATION_STALE' });
  });

  it('native refusals pass through unchanged', async () => {
    transport.answers.set('configure_workbuddy', { error: 'LLM_SESSION_CHANGED' });
    expect(await outcome(config.configureWorkBuddy())).toEqual({ error: 'LLM_SESSION_CHANGED' });
  });
});

describe('VA-vozez', () => {
  const status = (fields: Record<string, unknown>) => ({
    supported: true,
    canAutoInstall: true,
    installed: true,
    versionSupported: true,
    version: '2.1.0',
    profileState: 'ready',
    ready: false,
    ...fields,
  });
  const DSH_RESULT = {
    settings_path: 'settings.json',
    patch_path: 'patch.json',
    backup_paths: { settings_path: 'settings.bak', credentials_path: null, patch_path: null },
    changed: true,
  };

  /** Scripts the status, the installation answers in order and the readiness polls in order (the last repeats). */
  function script(initial: Record<string, unknown>, installs: Array<Record<string, unknown> | 'defer'>, polls: Array<boolean | 'defer'> = [false]) {
    transport.answers.set('get_cv_buddy_status', { value: status(initial) });
    transport.answers.set('ensure_cv_buddy_installed', () => {
      const next = installs.shift() ?? 'defer';
      return next === 'defer' ? { defer: true } : { value: status(next) };
    });
    transport.answers.set('dsh_desktop_ready', () => {
      const next = polls.length > 1 ? polls.shift() : polls[0];
      return next === 'defer' ? { defer: true } : { value: next };
    });
    transport.answers.set('configure_dsh_desktop', { value: { ...DSH_RESULT, credentials_path: 'credentials.json', models: ['m'] } });
  }

  it.each([
    [{ supported: true, canAutoInstall: true, installed: false }, '未检测到 VA-vozez，正在从集团应用商店安全下载并自动安装…'],
    [{ supported: false, canAutoInstall: true, installed: false }, '当前系统暂不支持 VA-vozez 自动安装'],
    [{ supported: true, canAutoInstall: false, installed: true }, '当前系统暂不支持 VA-vozez 自动安装'],
    [{ supported: true, canAutoInstall: true, installed: true, versionSupported: false, version: '1.2.0' }, '检测到 VA-vozez 1.2.0，正在自动更新到兼容版本…'],
    [{ supported: true, canAutoInstall: true, installed: true, versionSupported: false, version: null }, '检测到 VA-vozez 未知版本，正在自动更新到兼容版本…'],
    [{ supported: true, canAutoInstall: true, installed: true, versionSupported: true, profileState: 'invalid' }, '检测到 VA-vozez 初始化文件异常，正在备份并自动修复…'],
    [{ supported: true, canAutoInstall: true, installed: true, versionSupported: true, profileState: 'missing' }, '正在启动 VA-vozez 并完成首次初始化…'],
  ])('status text for %j', (fields, expected) => {
    expect(config.cvBuddyStatusText(fields)).toBe(expected);
  });

  it('not installed: progress toast, one installation with the store token, readiness polled once a second, then the configuration', async () => {
    script({ installed: false, versionSupported: false, version: null }, [{ ready: false }], [false, false, true]);
    const result = outcome(config.configureCvBuddy());
    await vi.advanceTimersByTimeAsync(2_999);
    expect(transport.callsOf('dsh_desktop_ready')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toEqual({ value: DSH_RESULT });
    expect(serviceToken.mock.calls[0][0]).toMatchObject({ requestId: 'va-vozez-installer', service: 'app-store', authGeneration: 7 });
    expect(transport.callsOf('ensure_cv_buddy_installed').map((call) => call.args)).toEqual([{ accessToken: 'store-token' }]);
    expect(toasts).toEqual(['未检测到 VA-vozez，正在从集团应用商店安全下载并自动安装…', 'VA-vozez 已启动，正在准备 AI 工作台，请稍候…']);
    expect(transport.callsOf('configure_dsh_desktop').map((call) => call.args)).toEqual([{ expectedAuthGeneration: 7 }]);
    expect(modelToken).toHaveBeenCalledTimes(1);
  });

  it('installed and ready: no progress toast, the installation call is still made once, no polling', async () => {
    script({ ready: true }, [{ ready: true }]);
    expect(await outcome(config.configureCvBuddy())).toEqual({ value: DSH_RESULT });
    expect(toasts).toEqual([]);
    expect(transport.callsOf('ensure_cv_buddy_installed')).toHaveLength(1);
    expect(transport.callsOf('dsh_desktop_ready')).toHaveLength(0);
  });

  it.each([
    ['ready: the configuration proceeds without an installation check', true, { value: DSH_RESULT }],
    ['not ready: the token error ends the set-up', false, { error: 'LINK_REAUTH_REQUIRED' }],
  ])('service token unavailable while %s', async (_name, ready, expected) => {
    script({ ready }, [{ ready: true }]);
    serviceToken.mockRejectedValue(new Error('LINK_REAUTH_REQUIRED'));
    expect(await outcome(config.configureCvBuddy())).toEqual(expected);
    expect(transport.callsOf('ensure_cv_buddy_installed')).toHaveLength(0);
  });

  it('unsupported systems are refused before any token or installation, even when ready', async () => {
    script({ canAutoInstall: false, ready: true }, []);
    expect(await outcome(config.configureCvBuddy())).toEqual({ error: 'CV_BUDDY_AUTO_INSTALL_UNSUPPORTED' });
    expect(serviceToken).not.toHaveBeenCalled();
    expect(transport.callsOf('configure_dsh_desktop')).toHaveLength(0);
  });

  it('never ready: window 1, one repair, window 2, then the initialisation time-out', async () => {
    script({}, [{ ready: false }, { ready: false }], [false]);
    const result = outcome(config.configureCvBuddy());
    await vi.advanceTimersByTimeAsync(90_000);
    expect(transport.callsOf('ensure_cv_buddy_installed')).toHaveLength(2);
    const firstWindowPolls = transport.callsOf('dsh_desktop_ready').length;
    expect(firstWindowPolls).toBe(90);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(await result).toEqual({ error: 'CV_BUDDY_INITIALIZATION_TIMEOUT' });
    expect(transport.callsOf('ensure_cv_buddy_installed')).toHaveLength(2);
    expect(transport.callsOf('dsh_desktop_ready')).toHaveLength(180);
    expect(toasts.slice(1)).toEqual(['VA-vozez 已启动，正在准备 AI 工作台，请稍候…', '首次初始化未完成，Zuro 正在自动修复并重试…']);
    expect(transport.callsOf('configure_dsh_desktop')).toHaveLength(0);
  });

  it('the repair answering ready ends the set-up without a second window', async () => {
    script({}, [{ ready: false }, { ready: true }], [false]);
    const result = outcome(config.configureCvBuddy());
    await vi.advanceTimersByTimeAsync(90_000);
    expect(await result).toEqual({ value: DSH_RESULT });
    expect(toasts).not.toContain('首次初始化未完成，Zuro 正在自动修复并重试…');
  });

  it('a readiness poll that hangs for 5 s ends the set-up', async () => {
    script({}, [{ ready: false }], [false, 'defer']);
    const result = outcome(config.configureCvBuddy());
    await vi.advanceTimersByTimeAsync(2_000 + 4_999);
    expect(transport.deferred.map((call) => call.cmd)).toEqual(['dsh_desktop_ready']);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toEqual({ error: 'CV_BUDDY_STATUS_TIMEOUT' });
  });

  it('an installation past 12 minutes times out and keeps the set-up gate shut until it answers', async () => {
    script({}, ['defer', { ready: true }]);
    const first = outcome(config.configureCvBuddy());
    await vi.advanceTimersByTimeAsync(720_000);
    expect(await first).toEqual({ error: 'CV_BUDDY_INSTALL_TIMEOUT' });
    expect(await outcome(config.configureCvBuddy())).toEqual({ error: 'CV_BUDDY_SETUP_IN_PROGRESS' });
    replyTo('ensure_cv_buddy_installed', { value: status({ ready: true }) });
    await vi.advanceTimersByTimeAsync(0);
    expect(await outcome(config.configureCvBuddy())).toEqual({ value: DSH_RESULT });
  });

  it('a repair past 12 minutes reports the repair time-out', async () => {
    script({}, [{ ready: false }, 'defer'], [false]);
    const result = outcome(config.configureCvBuddy());
    await vi.advanceTimersByTimeAsync(90_000 + 720_000);
    expect(await result).toEqual({ error: 'CV_BUDDY_REPAIR_TIMEOUT' });
  });

  it('a sign-out during the initialisation stops the polling as stale', async () => {
    script({}, [{ ready: false }], [false]);
    const result = outcome(config.configureCvBuddy());
    await vi.advanceTimersByTimeAsync(3_000);
    state.sessionState.signedIn = false;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(await result).toEqual({ error: 'AUTH_OPERATION_STALE' });
    const polls = transport.callsOf('dsh_desktop_ready').length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(transport.callsOf('dsh_desktop_ready')).toHaveLength(polls);
  });

  it('a status read that hangs for 5 s fails with the status time-out', async () => {
    transport.answers.set('get_cv_buddy_status', { defer: true });
    const result = outcome(config.configureCvBuddy());
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await result).toEqual({ error: 'CV_BUDDY_STATUS_TIMEOUT' });
  });
});
