// @vitest-environment happy-dom
// Ending a session: the user's logout (a hung token refresh, a native side that does not answer,
// a second click) and the administrator's revocation with its banner.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const reload = vi.fn();
const shown: string[] = [];

vi.mock('../../src/shell/toast', () => ({ showToast: (text: string) => void shown.push(text) }));
const clearBrowserTokens = vi.fn(async (_code: string) => true);

vi.mock('../../src/auth/identity_client', () => ({
  readClientAuthenticated: async () => true,
  readPrimaryRefreshToken: async () => 'rt',
  readIdTokenClaims: async () => ({}),
  storeRotatedRefreshToken: async () => undefined,
  clearBrowserTokens: (code: string) => clearBrowserTokens(code),
  forgetModelSessionClient: () => undefined,
  loadModelSessionClient: async () => null,
  keepModelSessionClient: () => undefined,
  primaryClient: () => ({}),
  hardRecovery: () => new Promise(() => undefined),
  armStallRecovery: () => () => undefined,
  waitForPaint: async () => undefined,
  pageControl: { reload: () => reload() },
}));

let transport: FakeTransport;
let logout: typeof import('../../src/session_end/logout');
let session: typeof import('../../src/auth/session');
let state: typeof import('../../src/auth/session_state');

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  reload.mockClear();
  clearBrowserTokens.mockClear();
  transport = new FakeTransport();
  transport.answers.set('logout', { value: null });
  transport.answers.set('record_client_failure', { value: null });
  transport.answers.set('get_device_identity_info', { value: { short_machine_id: 'abc123def456', machine_id: 'f'.repeat(64) } });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  document.body.innerHTML = '<div id="app"></div>';
  shown.length = 0;
  const pages = await import('../../src/shell/pages');
  pages.renderPages();
  state = await import('../../src/auth/session_state');
  state.sessionState.signedIn = true;
  session = await import('../../src/auth/session');
  logout = await import('../../src/session_end/logout');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const toasts = () => shown;

describe('signOutUser', () => {
  it('reloads after the native logout when a token refresh of the old session hangs', async () => {
    const generation = state.currentSessionGeneration();
    session.primaryTokenRequest.run(generation, () => new Promise<string>(() => undefined));
    const done = logout.signOutUser();
    await vi.advanceTimersByTimeAsync(749);
    expect(transport.callsOf('logout')).toHaveLength(1);
    expect(reload).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(reload).toHaveBeenCalledTimes(1);
    expect(clearBrowserTokens.mock.calls.map((call) => call[0])).toEqual(['LOGTO_LOGOUT_CLEAR_TIMEOUT', 'LOGTO_FINAL_CLEAR_TIMEOUT']);
    expect(state.sessionState.signedIn).toBe(false);
  });

  it('signs out although the native side stays silent for 330 s, and refuses a second click meanwhile', async () => {
    transport.answers.set('logout', { defer: true });
    const done = logout.signOutUser();
    await vi.advanceTimersByTimeAsync(0);
    await logout.signOutUser();
    expect(toasts()).toContain('正在退出，请稍候…');
    expect(logout.isLocalLogoutRunning()).toBe(true);
    await vi.advanceTimersByTimeAsync(330_000);
    await done;
    expect(reload).not.toHaveBeenCalled();
    expect(document.getElementById('page-login')?.classList.contains('active')).toBe(true);
    expect(toasts()).toContain('已退出登录，但 VPN 清理未完全确认: 退出登录已完成，但本机网络清理超时；重新登录前建议重置网络助手。');
    const button = document.getElementById('btn-logout') as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(button.textContent).toContain('退出登录');
  });
});

describe('runNativeLogout', () => {
  it.each([
    ['answers', { value: null }],
    ['fails', { error: 'LOGOUT_FAILED' }],
  ])('resets the analytics identity when the native logout %s, once it ended', async (_name, answer) => {
    const hooks = await import('../../src/shell/flow_hooks');
    const resetAnalytics = vi.fn();
    hooks.setFlowHooks({ resetAnalytics });
    transport.answers.set('logout', { defer: true });
    const done = logout.runNativeLogout().catch(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(resetAnalytics).not.toHaveBeenCalled();
    const [call] = transport.callsOf('logout');
    transport.reply(call.id, answer);
    await done;
    expect(resetAnalytics).toHaveBeenCalledTimes(1);
  });
});

describe('dispatchRevocation', () => {
  it('shows the banner with the default reason and the short device ID read afterwards', async () => {
    logout.dispatchRevocation('');
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(0);
    const banner = document.getElementById('revoke-banner');
    expect(banner?.classList.contains('visible')).toBe(true);
    expect(banner?.querySelector('.revoke-banner-body')?.textContent).toBe('当前设备访问已被管理员吊销，请把设备短 ID 发给管理员恢复。');
    expect(banner?.querySelector('.revoke-banner-support')?.textContent).toBe('设备短 ID：abc123def456');
    expect(transport.callsOf('logout')).toHaveLength(1);
    expect(state.sessionState.signedIn).toBe(false);
    (document.getElementById('revoke-banner-dismiss') as HTMLButtonElement).click();
    expect(banner?.classList.contains('visible')).toBe(false);
  });

  it('writes the reason into the banner as plain text', () => {
    logout.showRevokeBanner('<img src=x onerror=alert(1)>', '<b>id</b>');
    expect(document.querySelector('.revoke-banner-body img')).toBeNull();
    expect(document.querySelector('.revoke-banner-support b')).toBeNull();
    expect(document.querySelector('.revoke-banner-support strong')?.textContent).toBe('<b>id</b>');
  });
});
