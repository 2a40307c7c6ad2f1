// @vitest-environment happy-dom
// The store and VA-vozez deep-link requests through sign-in and connect, with the fake native
// side and a stand-in bootstrap that connects the way the connect flow does.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const shown: string[] = [];
vi.mock('../../src/shell/toast', () => ({ showToast: (text: string) => void shown.push(text) }));

let transport: FakeTransport;
let links: typeof import('../../src/store/deep_link_requests');
let hooks: typeof import('../../src/shell/flow_hooks');
let state: typeof import('../../src/auth/session_state');
let vpn: string;
let pendingStore: boolean;
let signIn: Mock<(keepTokens: boolean) => Promise<void>>;

beforeEach(async () => {
  vi.resetModules();
  shown.length = 0;
  vpn = 'Disconnected';
  pendingStore = true;
  document.body.innerHTML = '<div id="app"></div>';
  transport = new FakeTransport();
  transport.answers.set('take_pending_store_launch', () => {
    const value = pendingStore;
    pendingStore = false;
    return { value };
  });
  transport.answers.set('get_vpn_state', () => ({ value: { status: vpn } }));
  transport.answers.set('get_auth_generation', { value: 1 });
  transport.answers.set('connect_vpn', () => {
    vpn = 'Connected';
    return { value: { status: 'Connected' } };
  });
  transport.answers.set('plugin:opener|open_url', { value: null });
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  (await import('../../src/shell/pages')).renderPages();
  state = await import('../../src/auth/session_state');
  hooks = await import('../../src/shell/flow_hooks');
  links = await import('../../src/store/deep_link_requests');
  // The bootstrap connects and then resumes the deep-link requests, as the device bootstrap does.
  hooks.setFlowHooks({
    runBootstrap: async () => {
      await hooks.flowHooks.connectWithRetry({ preserveIntentOnFailure: false });
      await links.resumeStoreLaunch();
    },
  });
  signIn = vi.fn(async (_keepTokens: boolean) => undefined);
  links.setDeepLinkSignInStarter(signIn);
  links.markInterfaceReady();
});

afterEach(() => {
  vi.restoreAllMocks();
});

const flowDone = async () => {
  while (links.deepLinkState.storeFlow) await links.deepLinkState.storeFlow;
};
const opened = () => transport.callsOf('plugin:opener|open_url').map((call) => call.args.url);

describe('store launch', () => {
  it('signed out: the login page and a sign-in; after sign-in and connect the store opens once', async () => {
    await links.takeStoreLaunch();
    await flowDone();
    expect(signIn).toHaveBeenCalledTimes(1);
    expect(document.getElementById('page-login')?.classList.contains('active')).toBe(true);
    expect(shown).toContain('进入应用商店前，请先完成集团账号登录');
    expect(opened()).toEqual([]);

    // The sign-in entered the session and ran the bootstrap with the connection forced.
    state.sessionState.signedIn = true;
    await hooks.flowHooks.runBootstrap({ forceConnect: true });
    expect(transport.callsOf('connect_vpn')).toHaveLength(1);
    expect(opened()).toEqual([links.APP_STORE_URL]);

    // A later connection and another start-up take find nothing pending.
    await links.resumeStoreLaunch();
    await links.takeStoreLaunch();
    await flowDone();
    expect(opened()).toHaveLength(1);
  });

  it('already connected: the store opens at once, without a bootstrap', async () => {
    state.sessionState.signedIn = true;
    vpn = 'Connected';
    await links.takeStoreLaunch();
    await flowDone();
    expect(opened()).toEqual([links.APP_STORE_URL]);
    expect(transport.callsOf('connect_vpn')).toHaveLength(0);
  });

  it('stays pending when the store cannot be opened, and when the native flag reads false later', async () => {
    state.sessionState.signedIn = true;
    vpn = 'Connected';
    transport.answers.set('plugin:opener|open_url', { error: 'no handler' });
    await links.takeStoreLaunch();
    await flowDone();
    expect(shown).toContain('应用商店打开失败: no handler');
    expect(links.deepLinkState.storePending).toBe(true);
    transport.answers.set('plugin:opener|open_url', { value: null });
    await links.takeStoreLaunch();
    await flowDone();
    expect(links.deepLinkState.storePending).toBe(false);
    expect(shown.at(-1)).toBe('安全连接已就绪，正在打开应用商店…');
  });

  it('does nothing before the interface is ready', async () => {
    links.deepLinkState.ready = false;
    await links.takeStoreLaunch();
    expect(links.deepLinkState.storePending).toBe(true);
    expect(links.deepLinkState.storeFlow).toBeNull();
    expect(signIn).not.toHaveBeenCalled();
  });
});

describe('VA-vozez set-up', () => {
  it('retries a failing configuration every 2 s and gives up with a toast at the 8th failure, still pending', async () => {
    vi.useFakeTimers();
    try {
      state.sessionState.signedIn = true;
      vpn = 'Connected';
      transport.answers.set('plugin:os|platform', { value: 'linux' });
      transport.answers.set('take_pending_harness_setup', { value: true });
      const configure = vi.fn(async () => {
        throw new Error('CV_BUDDY_NOT_READY');
      });
      hooks.setFlowHooks({ configureCvBuddy: configure });
      await links.takeHarnessSetup();
      await vi.advanceTimersByTimeAsync(7 * 2_000);
      expect(configure).toHaveBeenCalledTimes(8);
      expect(shown.at(-1)).toBe('VA-vozez 自动配置暂未完成: VA-vozez 尚未准备完成，正在自动安装或初始化，请稍后重试。');
      await vi.advanceTimersByTimeAsync(10_000);
      expect(configure).toHaveBeenCalledTimes(8);
      expect(links.deepLinkState.setupPending).toBe(true);

      // The next connection resumes it; a success resets the count.
      configure.mockImplementation(async () => {
        throw new Error('unused');
      });
      hooks.setFlowHooks({ configureCvBuddy: async () => ({ changed: true, backup_paths: { settings_path: null } }) });
      expect(await links.resumeToolSetup()).toBe(true);
      expect(links.deepLinkState.setupFailures).toBe(0);
      expect(shown.at(-1)).toBe('VA-vozez 私有模型与 MCP 已配置完成');
    } finally {
      vi.useRealTimers();
    }
  });
});
