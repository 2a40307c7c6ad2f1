// @vitest-environment happy-dom
// The settings form and the environment switch: a failed save keeps what was typed, a failed
// switch keeps the session, a switch whose native logout fails still signs out here.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const reload = vi.fn();
const shown: string[] = [];

vi.mock('../../src/shell/toast', () => ({ showToast: (text: string) => void shown.push(text) }));
vi.mock('../../src/auth/identity_client', () => ({
  readClientAuthenticated: async () => true,
  readPrimaryRefreshToken: async () => 'rt',
  readIdTokenClaims: async () => ({}),
  storeRotatedRefreshToken: async () => undefined,
  clearBrowserTokens: async () => true,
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
let page: typeof import('../../src/settings/settings_page');
let state: typeof import('../../src/auth/session_state');

beforeEach(async () => {
  vi.resetModules();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  reload.mockClear();
  shown.length = 0;
  transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  transport.answers.set('get_app_settings', { value: { provision_api_url: 'https://provision.corvane.example', managed_domain: 'zt.corvane.example' } });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  document.body.innerHTML = '<div id="app"></div>';
  (await import('../../src/shell/pages')).renderPages();
  state = await import('../../src/auth/session_state');
  state.sessionState.signedIn = true;
  page = await import('../../src/settings/settings_page');
});

afterEach(() => {
  document.getElementById('app-dialog')?.remove();
  vi.restoreAllMocks();
});

const value = (id: string) => (document.getElementById(id) as HTMLInputElement).value;

describe('settings form', () => {
  it('a refused save keeps what was typed and restores the button', async () => {
    transport.answers.set('save_app_settings', { error: '管理域名格式无效，请检查空标签、连字符位置和长度' });
    (document.getElementById('settings-provision-api-url') as HTMLInputElement).value = 'https://api.example.org';
    (document.getElementById('settings-managed-domain') as HTMLInputElement).value = 'bad..domain';
    await page.onSaveSettings();
    expect(shown).toEqual(['保存失败: 管理域名格式无效，请检查空标签、连字符位置和长度']);
    expect(value('settings-managed-domain')).toBe('bad..domain');
    const button = document.getElementById('btn-save-settings') as HTMLButtonElement;
    expect([button.disabled, button.textContent]).toEqual([false, '保存设置']);
  });
});

describe('environment switch', () => {
  it('a failed switch re-enables the options and keeps the session', async () => {
    transport.answers.set('set_app_environment', { error: 'disk full' });
    await page.openEnvironmentDialog();
    const generation = state.currentSessionGeneration();
    await page.runEnvironmentSwitch('test');
    expect(shown).toEqual(['切换失败: disk full']);
    expect(state.sessionState.signedIn).toBe(true);
    expect(state.currentSessionGeneration()).toBe(generation);
    expect(transport.callsOf('logout')).toHaveLength(0);
    const options = [...document.querySelectorAll<HTMLButtonElement>('#app-dialog .environment-option')];
    expect(options.map((o) => o.disabled)).toEqual([false, false]);
  });

  it('the active environment chosen again still signs out; a failed native logout is only logged', async () => {
    const stored = { provision_api_url: 'https://provision.corvane.example', managed_domain: 'zt.corvane.example' };
    transport.answers.set('set_app_environment', { value: stored });
    transport.answers.set('logout', { error: 'helper unreachable' });
    await page.openEnvironmentDialog();
    expect(document.querySelector('#app-dialog .environment-option.active')?.getAttribute('data-env')).toBe('production');
    await page.runEnvironmentSwitch('production');
    expect(state.sessionState.signedIn).toBe(false);
    expect(transport.callsOf('logout')).toHaveLength(1);
    expect(console.warn).toHaveBeenCalledWith('[auth] local logout failed during environment switch:', 'helper unreachable');
    expect(document.getElementById('page-login')?.classList.contains('active')).toBe(true);
    expect(document.getElementById('app-dialog')).toBeNull();
    expect(shown).toEqual(['已切换到生产环境']);
    expect(reload).not.toHaveBeenCalled();
  });
});
