// @vitest-environment happy-dom
// The private models page: the texts derived from the proxy's answers, the shared native reads
// with their limits, the page refresh and the verify button (with its one renewal after an
// expired sign-in), the home model check (once a minute, only while connected, answers of an
// older network dropped) and the profile card.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const shown: Array<[string, boolean]> = [];
vi.mock('../../src/shell/toast', () => ({ showToast: (text: string, isError = false) => void shown.push([text, isError]) }));

const tokens = {
  state: { inFlight: null, authorizationRequired: false, sessionIncomplete: false },
  answers: [] as Array<string | null>,
  /** When set, token requests wait for it. */
  hold: null as Promise<string | null> | null,
  requests: [] as Array<Record<string, unknown>>,
  repairs: 0,
};
vi.mock('../../src/tokens/model_token', () => ({
  modelTokenState: tokens.state,
  getModelAccessToken: async (options: Record<string, unknown> = {}) => {
    tokens.requests.push(options);
    if (tokens.hold) return tokens.hold;
    return tokens.answers.length > 0 ? tokens.answers.shift() : 'model-token';
  },
  scheduleModelSessionRepair: () => void (tokens.repairs += 1),
  setHomeModelStatusWriter: () => undefined,
}));

const kept = { modelAccessToken: null as { token: string; expiresAt: number } | null };
vi.mock('../../src/auth/session', () => ({ tokenState: kept }));

const signIn = { idle: true, grants: 0 };
vi.mock('../../src/auth/sign_in', () => ({
  isSignInIdle: () => signIn.idle,
  startBrowserSignIn: async (modelGrant: boolean) => void (modelGrant && (signIn.grants += 1)),
}));

const claims = { value: null as Record<string, unknown> | null };
vi.mock('../../src/auth/identity_client', () => ({
  readClientAuthenticated: async () => true,
  readIdTokenClaims: async () => claims.value,
}));

const clock = { now: 1_000 };
vi.mock('../../src/connection/state', () => ({
  connectionState: { networkEpoch: 0, current: { status: 'Connected' } },
  pageNow: () => clock.now,
}));

let transport: FakeTransport;
let proxy: typeof import('../../src/models/llm_proxy');
let models: typeof import('../../src/models/models_page');
let modelStatus: typeof import('../../src/models/model_status');
let profile: typeof import('../../src/models/profile_card');
let session: typeof import('../../src/auth/session_state');
let connection: { networkEpoch: number; current: { status: string } };

const STATUS = {
  running: true,
  initializing: false,
  base_url: 'http://127.0.0.1:17631/v1',
  local_capability: 'cvlink_0123',
  mcp_launcher_path: 'C:\\Program Files\\Corvane Zuro\\corvane-link-mcp.exe',
  error: null,
};
const GLM = { id: 'glm-4.6', context_window: 131_072, max_output_tokens: 8_192, supports_reasoning: true, supports_tools: true, supports_vision: null };
const FAR_FUTURE = 4_000_000_000;

const text = (id: string) => document.getElementById(id)?.textContent ?? '';
const classes = (id: string) => [...(document.getElementById(id)?.classList ?? [])].filter((name) => name.startsWith('llm-status-'));

beforeEach(async () => {
  vi.resetModules();
  shown.length = 0;
  tokens.answers = [];
  tokens.hold = null;
  tokens.requests = [];
  tokens.repairs = 0;
  Object.assign(tokens.state, { authorizationRequired: false, sessionIncomplete: false });
  kept.modelAccessToken = { token: 'model-token', expiresAt: FAR_FUTURE };
  signIn.idle = true;
  signIn.grants = 0;
  claims.value = null;
  clock.now = 1_000;
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  transport.answers.set('get_llm_proxy_status', { value: STATUS });
  transport.answers.set('verify_llm_proxy', { value: { ok: true, models: [GLM] } });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  document.body.innerHTML = '<div id="app"></div>';
  (await import('../../src/shell/pages')).renderPages();
  session = await import('../../src/auth/session_state');
  session.sessionState.signedIn = true;
  connection = (await import('../../src/connection/state')).connectionState as typeof connection;
  connection.networkEpoch = 0;
  connection.current.status = 'Connected';
  proxy = await import('../../src/models/llm_proxy');
  models = await import('../../src/models/models_page');
  modelStatus = await import('../../src/models/model_status');
  profile = await import('../../src/models/profile_card');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('texts of the page', () => {
  it.each([
    [131_072, '128K'],
    [8_192, '8K'],
    [1_024, '1K'],
    // 128,000 is 125 × 1024 and so reads "125K".
    [128_000, '125K'],
    [100_000, '100,000'],
    [1_000, '1,000'],
    [512, '512'],
    [0, ''],
    [null, ''],
  ])('formatTokenCount(%s) = "%s"', (value, expected) => {
    expect(proxy.formatTokenCount(value, 'en-US')).toBe(expected);
  });

  it('joins the tags of a model in their order, or reads "私有模型" without any', () => {
    const model = (fields: Record<string, unknown>) => proxy.readVerificationAnswer({ models: [{ id: 'm', ...fields }] }).models[0]!;
    expect(proxy.modelTagLine(model(GLM), 'en-US')).toBe('深度思考 · 工具调用 · 128K 上下文 · 8K 输出');
    expect(proxy.modelTagLine(model({ supports_vision: true, supports_tools: false, context_window: 200_000 }), 'en-US')).toBe('视觉 · 200,000 上下文');
    expect(proxy.modelTagLine(model({}), 'en-US')).toBe('私有模型');
    // Values of the wrong kind count as missing.
    expect(proxy.modelTagLine(model({ supports_reasoning: 'yes', context_window: '131072' }), 'en-US')).toBe('私有模型');
  });

  it('prints the MCP entry with its keys in order, or the missing-launcher text', () => {
    expect(proxy.mcpConfigText('C:\\Zuro\\corvane_link_mcp.exe')).toBe(
      [
        '{',
        '  "mcpServers": {',
        '    "corvane-link": {',
        '      "type": "stdio",',
        '      "command": "C:\\\\Zuro\\\\corvane_link_mcp.exe",',
        '      "args": [],',
        '      "disabled": false',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    );
    expect(proxy.mcpConfigText(null)).toBe('当前安装包中未找到 MCP 启动器，请先完成安装或重新安装 Corvane Zuro。');
  });

  it.each([
    [{ running: true }, true, { text: '本机代理已运行，模型授权已就绪', ready: true, error: false }],
    [{ running: true }, false, { text: '本机代理已运行，模型授权暂不可用', ready: false, error: true }],
    [{ running: false, initializing: true, error: '正在创建本机凭据' }, true, { text: '正在创建本机凭据', ready: false, error: false }],
    [{ running: false, initializing: true }, false, { text: '本机代理正在初始化…', ready: false, error: false }],
    [{ running: false, error: '端口 17631 已被占用' }, true, { text: '端口 17631 已被占用', ready: false, error: true }],
    [{ running: false }, true, { text: '本机代理未运行', ready: false, error: true }],
  ])('status line of %o with token=%s', (fields, token, expected) => {
    const status = proxy.readStatusAnswer({ ...STATUS, error: null, ...fields });
    expect(proxy.proxyStatusLine(status, token)).toEqual(expected);
  });

  it('refuses answers that are not records and leaves out models without an id', () => {
    expect(() => proxy.readStatusAnswer('running')).toThrow('LLM_PROXY_STATUS_INVALID');
    expect(() => proxy.readVerificationAnswer(null)).toThrow('LLM_VERIFICATION_INVALID');
    const answer = proxy.readVerificationAnswer({ ok: true, models: [{ id: '' }, 'gpt', { id: 7 }, { id: 'qwen', context_window: -1 }] });
    expect(answer).toEqual({ ok: true, models: [{ id: 'qwen', context_window: null, max_output_tokens: null, supports_reasoning: null, supports_tools: null, supports_vision: null }] });
  });
});

describe('native reads', () => {
  it('concurrent status reads share one call; a read without an answer ends after 3 s', async () => {
    vi.useFakeTimers();
    transport.answers.set('get_llm_proxy_status', { defer: true });
    const first = proxy.readLlmProxyStatus();
    const second = proxy.readLlmProxyStatus();
    const outcome = Promise.allSettled([first, second]);
    await vi.advanceTimersByTimeAsync(3_000);
    expect((await outcome).map((result) => (result.status === 'rejected' ? (result.reason as Error).message : ''))).toEqual([
      'LLM_PROXY_STATUS_TIMEOUT',
      'LLM_PROXY_STATUS_TIMEOUT',
    ]);
    expect(transport.callsOf('get_llm_proxy_status')).toHaveLength(1);
  });

  it('a verification hands the token over first and fails without one, without asking the proxy', async () => {
    tokens.answers = [null];
    await expect(proxy.verifyLlmProxy()).rejects.toThrow('LLM_ACCESS_TOKEN_UNAVAILABLE');
    expect(transport.callsOf('verify_llm_proxy')).toHaveLength(0);
    expect(tokens.requests).toEqual([{ syncNative: true }]);

    await expect(proxy.verifyLlmProxy({ tokenPrepared: true })).resolves.toMatchObject({ ok: true });
    expect(tokens.requests).toHaveLength(1);
  });

  it('a verification of a replaced session stops before the native call', async () => {
    let release: (token: string) => void = () => undefined;
    tokens.hold = new Promise<string>((resolve) => (release = resolve));
    const verification = proxy.verifyLlmProxy();
    session.sessionState.sessionGeneration += 1;
    release('model-token');
    await expect(verification).rejects.toThrow('AUTH_OPERATION_STALE');
    expect(transport.callsOf('verify_llm_proxy')).toHaveLength(0);
  });

  it('verifications within 45 s join; one without an answer ends after 30 s', async () => {
    vi.useFakeTimers();
    transport.answers.set('verify_llm_proxy', { defer: true });
    const first = proxy.verifyLlmProxy().catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(10_000);
    const joined = proxy.verifyLlmProxy().catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(20_000);
    expect([await first, await joined]).toEqual(['LLM_VERIFICATION_TIMEOUT', 'LLM_VERIFICATION_TIMEOUT']);
    expect(transport.callsOf('verify_llm_proxy')).toHaveLength(1);
  });
});

describe('models page', () => {
  it('shows the status, the base URL, the local key and the MCP JSON, and resets the list', async () => {
    document.getElementById('llm-models')!.textContent = 'old rows';
    await models.refreshModelsPage();
    expect(text('llm-proxy-status')).toBe('本机代理已运行，模型授权已就绪');
    expect(classes('llm-proxy-status')).toEqual(['llm-status-ready']);
    expect(text('llm-base-url')).toBe('http://127.0.0.1:17631/v1');
    expect(text('llm-local-capability')).toBe('cvlink_0123');
    expect(JSON.parse(text('mcp-config-code'))).toEqual({
      mcpServers: { 'corvane-link': { type: 'stdio', command: STATUS.mcp_launcher_path, args: [], disabled: false } },
    });
    expect(text('llm-models')).toBe('点击“验证模型”读取当前账号可用模型');
  });

  it('while the proxy initialises: the key row waits and neither class is set', async () => {
    transport.answers.set('get_llm_proxy_status', { value: { ...STATUS, running: false, initializing: true, mcp_launcher_path: null } });
    await models.refreshModelsPage();
    expect([text('llm-proxy-status'), text('llm-local-capability'), text('mcp-config-code')]).toEqual([
      '本机代理正在初始化…',
      '正在准备本机凭据…',
      '当前安装包中未找到 MCP 启动器，请先完成安装或重新安装 Corvane Zuro。',
    ]);
    expect(classes('llm-proxy-status')).toEqual([]);
  });

  it('without a model token the running proxy is marked as an error', async () => {
    tokens.answers = [null];
    await models.refreshModelsPage();
    expect(text('llm-proxy-status')).toBe('本机代理已运行，模型授权暂不可用');
    expect(classes('llm-proxy-status')).toEqual(['llm-status-error']);
  });

  it('a failed status read shows its user text; one of a replaced session shows nothing', async () => {
    transport.answers.set('get_llm_proxy_status', { error: 'LLM proxy state is not initialized' });
    await models.refreshModelsPage();
    expect(text('llm-proxy-status')).toBe('LLM proxy state is not initialized');

    vi.useFakeTimers();
    transport.answers.set('get_llm_proxy_status', { defer: true });
    const refresh = models.refreshModelsPage();
    await vi.advanceTimersByTimeAsync(3_000);
    await refresh;
    expect(text('llm-proxy-status')).toBe('连接超时，请检查网络后重试。');

    const late = models.refreshModelsPage();
    await vi.advanceTimersByTimeAsync(1_000);
    session.sessionState.sessionGeneration += 1;
    await vi.advanceTimersByTimeAsync(2_000);
    await late;
    expect(text('llm-proxy-status')).toBe('正在检查…');
  });

  it('copies shown values, the missing-launcher text too, but not a value still loading', async () => {
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    await models.copyElementText('llm-base-url', 'Base URL');
    expect(writeText).not.toHaveBeenCalled();
    transport.answers.set('get_llm_proxy_status', { value: { ...STATUS, mcp_launcher_path: null } });
    await models.refreshModelsPage();
    await models.copyElementText('llm-base-url', 'Base URL');
    await models.copyElementText('mcp-config-code', 'MCP 配置代码');
    expect(writeText.mock.calls).toEqual([['http://127.0.0.1:17631/v1'], [proxy.MISSING_LAUNCHER_TEXT]]);
    expect(shown).toEqual([
      ['Base URL已复制', false],
      ['MCP 配置代码已复制', false],
    ]);
  });
});

describe('verify button', () => {
  const button = () => document.getElementById('btn-llm-verify') as HTMLButtonElement;

  it('lists the models with their tags and escaped ids and restores the button', async () => {
    transport.answers.set('verify_llm_proxy', { value: { ok: true, models: [GLM, { id: '<b>x</b>' }] } });
    const verifying = models.verifyModels();
    expect([button().disabled, button().textContent]).toEqual([true, '验证中…']);
    await verifying;
    const rows = [...document.querySelectorAll('#llm-models .llm-model-row')];
    expect(rows.map((row) => [row.querySelector('code')?.textContent, row.querySelector('.llm-model-tags')?.textContent])).toEqual([
      ['glm-4.6', '深度思考 · 工具调用 · 128K 上下文 · 8K 输出'],
      ['<b>x</b>', '私有模型'],
    ]);
    expect(document.querySelector('#llm-models b')).toBeNull();
    expect(shown).toEqual([['私有模型连接验证通过', false]]);
    expect([button().disabled, button().textContent]).toEqual([false, '验证模型']);
  });

  it('an empty list reads "当前账号没有可用模型" with an error toast', async () => {
    transport.answers.set('verify_llm_proxy', { value: { ok: true, models: [] } });
    await models.verifyModels();
    expect(document.querySelector('#llm-models .settings-intro')?.textContent).toBe('当前账号没有可用模型');
    expect(shown).toEqual([['当前账号尚未分配模型', true]]);
  });

  it('an expired sign-in gets one forced renewal and one more verification with the token prepared', async () => {
    let attempts = 0;
    transport.answers.set('verify_llm_proxy', () => (++attempts === 1 ? { error: 'Not authenticated' } : { value: { ok: true, models: [GLM] } }));
    await models.verifyModels();
    expect(attempts).toBe(2);
    expect(tokens.requests).toEqual([{ syncNative: true }, { force: true, syncNative: true }]);
    expect(kept.modelAccessToken).toBeNull();
    expect(shown).toEqual([['私有模型连接验证通过', false]]);
  });

  it('a renewal without a token, or a second rejection, is shown once in the list and a toast', async () => {
    transport.answers.set('verify_llm_proxy', { error: 'HTTP 401 Unauthorized' });
    tokens.answers = ['model-token', null];
    await models.verifyModels();
    expect(text('llm-models')).toBe('私有模型访问令牌暂不可用，请检查网络后重试。');
    expect(transport.callsOf('verify_llm_proxy')).toHaveLength(1);

    shown.length = 0;
    await models.verifyModels();
    expect(transport.callsOf('verify_llm_proxy')).toHaveLength(3);
    expect(text('llm-models')).toBe('登录已过期，请重新登录。');
    expect(shown).toEqual([['登录已过期，请重新登录。', true]]);
    expect(button().disabled).toBe(false);
  });

  it('a failure after the session changed shows nothing', async () => {
    transport.answers.set('verify_llm_proxy', { defer: true });
    const verifying = models.verifyModels();
    await vi.waitFor(() => expect(transport.callsOf('verify_llm_proxy')).toHaveLength(1));
    session.sessionState.sessionGeneration += 1;
    transport.reply(transport.deferred[0]!.id, { error: 'gateway unreachable' });
    await verifying;
    expect(text('llm-models')).toBe('点击“验证模型”读取当前账号可用模型');
    expect(shown).toEqual([]);
  });
});

describe('home model check', () => {
  const homeStatus = () => text('home-model-status');
  const check = async () => {
    await modelStatus.checkModelService();
    await vi.waitFor(() => expect(transport.callsOf('verify_llm_proxy').length).toBeGreaterThan(0));
    await new Promise((resolve) => setTimeout(resolve, 0));
  };

  it('runs at most once a minute while connected; a disconnect makes the next one due at once', async () => {
    await check();
    expect(homeStatus()).toBe('私有模型可用');
    clock.now += 59_999;
    await modelStatus.checkModelService();
    clock.now += 1;
    await modelStatus.checkModelService();
    await vi.waitFor(() => expect(transport.callsOf('verify_llm_proxy')).toHaveLength(2));

    connection.current.status = 'Disconnected';
    await modelStatus.checkModelService();
    connection.current.status = 'Connected';
    await modelStatus.checkModelService();
    await vi.waitFor(() => expect(transport.callsOf('verify_llm_proxy')).toHaveLength(3));
  });

  it('does nothing while a sign-in runs or the user is signed out', async () => {
    signIn.idle = false;
    await modelStatus.checkModelService();
    signIn.idle = true;
    session.sessionState.signedIn = false;
    await modelStatus.checkModelService();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(transport.callsOf('verify_llm_proxy')).toHaveLength(0);
    expect(modelStatus.modelsState.nextCheckAt).toBe(0);
  });

  it('an answer without models reads as unassigned; one with models ends the incomplete model session', async () => {
    transport.answers.set('verify_llm_proxy', { value: { ok: true, models: [] } });
    tokens.state.sessionIncomplete = true;
    await check();
    expect(homeStatus()).toBe('当前账号未分配可用模型，请联系管理员');
    expect(tokens.state.sessionIncomplete).toBe(true);

    transport.answers.set('verify_llm_proxy', { value: { ok: true, models: [GLM] } });
    modelStatus.resetModelCheck();
    await modelStatus.checkModelService();
    await vi.waitFor(() => expect(homeStatus()).toBe('私有模型可用'));
    expect(tokens.state.sessionIncomplete).toBe(false);
    expect(shown).toEqual([]);
  });

  it.each([
    ['LLM_AUTH_REQUIRED: 模型访问授权已失效', true],
    ['AUTH_EXPIRED', true],
    ['gateway unreachable', false],
  ])('a failure "%s" marks the line; authorisation failures start the repair (%s)', async (failure, repair) => {
    transport.answers.set('verify_llm_proxy', { error: failure });
    await check();
    expect(homeStatus()).toBe('网络已连接，私有模型暂不可用：点击检查 / 授权');
    expect([tokens.repairs, tokens.state.authorizationRequired, kept.modelAccessToken === null]).toEqual([repair ? 1 : 0, repair, repair]);
    expect(shown).toEqual([]);
  });

  it('drops the answer when the network changed or the tunnel went down meanwhile', async () => {
    const cases: Array<[() => unknown, { value: unknown } | { error: string }]> = [
      [() => (connection.networkEpoch += 1), { value: { ok: true, models: [GLM] } }],
      [() => (connection.current.status = 'Connecting'), { error: 'AUTH_EXPIRED' }],
    ];
    for (const [change, answer] of cases) {
      transport.answers.set('verify_llm_proxy', { defer: true });
      modelStatus.resetModelCheck();
      connection.current.status = 'Connected';
      modelStatus.setHomeModelStatus('模型授权待检查');
      await modelStatus.checkModelService();
      await vi.waitFor(() => expect(transport.deferred).toHaveLength(1));
      change();
      transport.reply(transport.deferred.shift()!.id, answer);
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(homeStatus()).toBe('模型授权待检查');
      expect(tokens.repairs).toBe(0);
    }
  });

  it('a completed model grant and the session reset each allow a check at once', async () => {
    await check();
    tokens.state.authorizationRequired = true;
    modelStatus.onModelGrantCompleted();
    expect([homeStatus(), tokens.state.authorizationRequired]).toEqual(['模型授权已补充，正在验证服务', false]);
    await modelStatus.checkModelService();
    await vi.waitFor(() => expect(homeStatus()).toBe('私有模型可用'));
    expect(transport.callsOf('verify_llm_proxy')).toHaveLength(2);

    modelStatus.resetModelsState();
    expect([homeStatus(), modelStatus.modelsState.nextCheckAt]).toEqual(['模型授权待检查', 0]);
  });
});

describe('authorisation repair', () => {
  it('with a fresh model token checks again at once and says so; without one starts the model grant', async () => {
    clock.now = 5_000;
    modelStatus.modelsState.nextCheckAt = 50_000;
    await models.authorizeModel();
    expect(tokens.requests[0]).toEqual({ force: true, syncNative: true });
    await vi.waitFor(() => expect(transport.callsOf('verify_llm_proxy')).toHaveLength(1));
    expect(signIn.grants).toBe(0);
    expect(shown).toEqual([['模型授权正常，无需修复', false]]);

    tokens.answers = [null];
    await models.authorizeModel();
    expect(signIn.grants).toBe(1);

    tokens.state.authorizationRequired = true;
    await models.authorizeModel();
    expect(signIn.grants).toBe(2);
    // A repair that had to start the grant does not claim nothing needed repair.
    expect(shown).toHaveLength(1);
  });
});

describe('profile card', () => {
  it.each([
    [null, null, 'Disconnected', ['本机设备', '待连接至集团安全网络', '本']],
    [null, { device_name: 'PC-7' }, 'Connected', ['PC-7', '端到端加密保护中', '本']],
    [{ name: 'alice', email: 'alice@corp.example' }, { device_name: 'PC-7' }, 'Connected', ['alice', 'alice@corp.example', 'A']],
  ])('claims %o, device %o, %s', (claimsValue, identity, status, expected) => {
    profile.renderProfileCard(identity, { status: status as 'Connected' }, claimsValue);
    expect(['profile-name', 'profile-email', 'profile-avatar'].map(text)).toEqual(expected);
  });

  it('refines the card with the claims and the device identity that arrive within 800 ms each', async () => {
    claims.value = { name: 'bob', email: 'bob@corp.example' };
    transport.answers.set('get_device_identity_info', { value: { device_name: 'PC-9' } });
    await profile.refreshProfileCard();
    expect(['profile-name', 'profile-email', 'profile-avatar'].map(text)).toEqual(['bob', 'bob@corp.example', 'B']);

    // Without claims the device name serves; a device read that hangs ends the refresh after 800 ms.
    vi.useFakeTimers();
    claims.value = null;
    (await import('../../src/devices/device_info')).forgetDisplayClaims();
    transport.answers.set('get_device_identity_info', { defer: true });
    let done = false;
    const refresh = profile.refreshProfileCard().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(799);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await refresh;
    expect(['profile-name', 'profile-email', 'profile-avatar'].map(text)).toEqual(['PC-9', '端到端加密保护中', '本']);
  });
});
