// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

type Shell = typeof import('../../src/shell/pages') &
  typeof import('../../src/shell/toast') &
  typeof import('../../src/shell/wrappers') &
  typeof import('../../src/shell/failures') &
  typeof import('../../src/shell/markup');

let transport: FakeTransport;
let shell: Shell;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  document.body.innerHTML = '<div id="app"></div>';
  transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  shell = {
    ...(await import('../../src/shell/pages')),
    ...(await import('../../src/shell/toast')),
    ...(await import('../../src/shell/wrappers')),
    ...(await import('../../src/shell/failures')),
    ...(await import('../../src/shell/markup')),
  };
  shell.renderPages();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const click = (id: string) => document.getElementById(id)!.dispatchEvent(new Event('click'));
const activePages = () => [...document.querySelectorAll('.page.active')].map((page) => page.id);
const settle = () => vi.advanceTimersByTimeAsync(0);

describe('template and navigation', () => {
  it('renders seven pages with none active and the navigation hidden', () => {
    expect([...document.querySelectorAll('.page')].map((p) => p.id)).toEqual([
      'page-login', 'page-home', 'page-apps', 'page-profile', 'page-settings', 'page-llm', 'page-devices',
    ]);
    expect(activePages()).toEqual([]);
    expect(shell.currentPageId()).toBe('login');
    expect(document.getElementById('bottom-nav')!.classList.contains('hidden')).toBe(true);
    expect(document.querySelectorAll('.has-nav')).toHaveLength(3);
    expect(document.querySelector('.login-footer')!.textContent).toContain('Version 1.0.28 Build');
  });

  it.each([
    ['home', ['page-home'], false, 'home'],
    ['settings', ['page-settings'], true, 'settings'],
    ['nowhere', [], true, 'login'],
  ])('showPage(%s)', (page, active, navHidden, current) => {
    shell.showPage(page);
    expect(activePages()).toEqual(active);
    expect(document.getElementById('bottom-nav')!.classList.contains('hidden')).toBe(navHidden);
    expect(shell.currentPageId()).toBe(current);
    const activeItems = [...document.querySelectorAll<HTMLElement>('.nav-item.active')].map((i) => i.dataset.page);
    expect(activeItems).toEqual(page === 'home' ? ['home'] : []);
  });

  it('the navigation items, back buttons and settings return page', () => {
    shell.showPage('home');
    document.querySelector<HTMLElement>('.nav-item[data-page="profile"]')!.click();
    expect(shell.currentPageId()).toBe('profile');
    click('btn-profile-llm');
    expect(shell.currentPageId()).toBe('llm');
    click('btn-llm-back');
    click('btn-profile-devices');
    expect(shell.currentPageId()).toBe('devices');
    click('btn-devices-back');
    expect(shell.currentPageId()).toBe('profile');
    shell.showPage('home');
    shell.openSettingsPage();
    click('btn-settings-back');
    expect(shell.currentPageId()).toBe('home');
    shell.showPage('profile');
    shell.openSettingsPage();
    click('btn-settings-back');
    expect(shell.currentPageId()).toBe('profile');
  });

  it('every showing of a page starts its load task again', () => {
    const load = vi.fn();
    shell.setPageLoader('apps', load);
    shell.showPage('apps');
    shell.showPage('apps');
    shell.showPage('settings');
    expect(load).toHaveBeenCalledTimes(2);
  });
});

describe('toast and actions', () => {
  it('a second toast replaces the first and keeps its own 3000 ms', async () => {
    shell.showToast('first');
    await vi.advanceTimersByTimeAsync(2000);
    shell.showToast('second', true);
    const toast = document.getElementById('toast')!;
    expect(toast.textContent).toBe('second');
    expect(['toast', 'error', 'show'].every((c) => toast.classList.contains(c))).toBe(true);
    await vi.advanceTimersByTimeAsync(2999);
    expect(toast.classList.contains('show')).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(toast.classList.contains('show')).toBe(false);
    expect(document.querySelectorAll('#toast')).toHaveLength(1);
    shell.showToast('<b>x</b>');
    expect(toast.innerHTML).toBe('&lt;b&gt;x&lt;/b&gt;');
  });

  it('a failing user action shows one error toast and records one client failure', async () => {
    shell.setActionHandler('settings-save', async () => {
      throw new Error('HELPER_ADMIN_OPERATION_IN_PROGRESS');
    });
    click('btn-save-settings');
    expect(transport.calls).toHaveLength(0);
    await settle();
    const toast = document.getElementById('toast')!;
    expect(toast.textContent).toBe('操作失败：另一项网络助手操作正在进行，请等待完成后重试。');
    expect(toast.classList.contains('error')).toBe(true);
    expect(transport.callsOf('record_client_failure').map((c) => c.args)).toEqual([
      { category: 'ui-action:settings-save', detail: 'HELPER_ADMIN_OPERATION_IN_PROGRESS' },
    ]);
    expect(console.warn).toHaveBeenCalledWith('[ui] settings-save action failed', 'HELPER_ADMIN_OPERATION_IN_PROGRESS');
  });

  it.each([
    ['stale sign-in', 'AUTH_OPERATION_STALE'],
    ['cancelled connect', 'VPN connection attempt cancelled by a newer attempt'],
  ])('a %s error is neither shown nor recorded', async (_name, message) => {
    shell.runUserAction('connection-toggle', () => Promise.reject(new Error(message)));
    shell.runBackgroundTask('home-shortcuts-load', () => {
      throw new Error(message);
    });
    await settle();
    expect(document.getElementById('toast')).toBeNull();
    expect(transport.calls).toHaveLength(0);
  });

  it('a failing background task is recorded, never shown, and a synchronous throw counts', async () => {
    shell.setPageLoader('profile', () => {
      throw new Error('token=abc');
    });
    shell.showPage('profile');
    await settle();
    expect(document.getElementById('toast')).toBeNull();
    expect(transport.callsOf('record_client_failure')[0]!.args).toEqual({
      category: 'background:profile-page-load',
      detail: 'token=abc',
    });
  });

  it('records the same failure once within five minutes and again after', async () => {
    for (let i = 0; i < 3; i++) shell.recordClientFailure('c', new Error('same'));
    shell.recordClientFailure('c', '');
    await settle();
    vi.setSystemTime(Date.now() + 300_000);
    shell.recordClientFailure('c', new Error('same'));
    await settle();
    expect(transport.callsOf('record_client_failure').map((c) => c.args.detail)).toEqual([
      'same',
      'unknown client failure',
      'same',
    ]);
  });

  it('40 failures while the recording command hangs: two writes, then the circuit report', async () => {
    transport.answers.set('record_client_failure', { defer: true });
    for (let i = 0; i < 40; i++) shell.recordClientFailure('ui-action:x', new Error(`failure ${i}`));
    await vi.advanceTimersByTimeAsync(6000);
    expect(transport.callsOf('record_client_failure')).toHaveLength(2);
    expect(console.warn).toHaveBeenCalledWith(
      '[support] unable to persist client failure',
      'diagnostic persistence circuit open; 38 record(s) suppressed',
    );
  });

  it('records uncaught errors with their position, once the handlers are installed', async () => {
    shell.installGlobalErrorHandlers();
    shell.installGlobalErrorHandlers();
    window.dispatchEvent(new ErrorEvent('error', { error: new Error('boom'), message: 'boom', lineno: 12, colno: 7 }));
    await settle();
    expect(transport.callsOf('record_client_failure').map((c) => c.args)).toEqual([
      { category: 'webview-runtime-error', detail: 'boom at 12:7' },
    ]);
  });

  it('clearSessionStorage answers whether clearing worked', async () => {
    sessionStorage.setItem('corvane.startup-recovery.v1', '{}');
    expect(shell.clearSessionStorage('logout')).toBe(true);
    expect(sessionStorage.length).toBe(0);
    vi.spyOn(window.sessionStorage, 'clear').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(shell.clearSessionStorage('revoked')).toBe(false);
    await settle();
    expect(transport.callsOf('record_client_failure')[0]!.args).toEqual({ category: 'session-storage-revoked', detail: 'denied' });
  });
});

describe('markup', () => {
  it('escapes text so it can never become markup or end an attribute', () => {
    const hostile = `"><img src=x onerror=alert(1)> & 'x'`;
    expect(shell.escapeHtml(hostile)).toBe('&quot;&gt;&lt;img src=x onerror=alert(1)&gt; &amp; &#39;x&#39;');
    const holder = document.createElement('div');
    holder.innerHTML = `<span title="${shell.escapeHtml(hostile)}">${shell.escapeHtml(hostile)}</span>`;
    expect(holder.querySelectorAll('img')).toHaveLength(0);
    expect(holder.firstElementChild!.getAttribute('title')).toBe(hostile);
  });

  it.each([
    [['hub'], '<span class="material-symbols-outlined">hub</span>'],
    [['info', false, 18], '<span class="material-symbols-outlined" style="font-size:18px">info</span>'],
    [['neurology', true, 34], `<span class="material-symbols-outlined" style="font-variation-settings: 'FILL' 1, 'wght' 400, 'GRAD' 0, 'opsz' 24;font-size:34px">neurology</span>`],
    [['hub', true], `<span class="material-symbols-outlined" style="font-variation-settings: 'FILL' 1, 'wght' 400, 'GRAD' 0, 'opsz' 24">hub</span>`],
  ] as const)('iconHtml(%j)', (args, expected) => {
    expect(shell.iconHtml(...(args as unknown as [string, boolean?, number?]))).toBe(expected);
  });

  it('the loading animation points at the local animation file', () => {
    const holder = document.createElement('div');
    holder.innerHTML = shell.loadingAnimationHtml('card-loader');
    const wrapper = holder.firstElementChild!;
    expect(wrapper.className).toBe('loading-animation card-loader');
    expect(wrapper.getAttribute('aria-hidden')).toBe('true');
    const player = wrapper.querySelector('dotlottie-wc')!;
    expect(player.getAttribute('src')).toBe('./animations/corvane_loading_runtime_raster.lottie');
    expect(player.hasAttribute('autoplay') && player.hasAttribute('loop')).toBe(true);
  });
});
