// @vitest-environment happy-dom
// Flows whose module is loaded on first need, driven through the rendered template with a stand-in
// module: the first press loads the module once and reaches its own handler in the order pressed,
// showing a page loads its module, a failed load is tried again, a call outlived by its session
// ends as stale, and a module that leaves a declared name out fails the call instead of looping.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';
import { outcome } from './support/outcome';

const toasts: string[] = [];
vi.mock('../../src/shell/toast', () => ({ showToast: (text: string) => void toasts.push(text) }));

let pages: typeof import('../../src/shell/pages');
let lazy: typeof import('../../src/shell/lazy_flows');
let hooks: typeof import('../../src/shell/flow_hooks');
let session: typeof import('../../src/auth/session_state');
let transport: FakeTransport;

beforeEach(async () => {
  vi.resetModules();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  toasts.length = 0;
  document.body.innerHTML = '<div id="app"></div>';
  transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  pages = await import('../../src/shell/pages');
  lazy = await import('../../src/shell/lazy_flows');
  hooks = await import('../../src/shell/flow_hooks');
  session = await import('../../src/auth/session_state');
  pages.renderPages();
});

afterEach(() => {
  vi.restoreAllMocks();
});

/** A module whose load waits until `release()`; `install` plugs its flows in when it has loaded. */
function gatedModule(install: () => void) {
  let release!: () => void;
  const gate = new Promise<void>((resolve) => (release = resolve));
  const load = vi.fn(async () => {
    await gate;
    install();
  });
  return { load, release };
}

const click = (id: string) => document.getElementById(id)!.click();
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('flows loaded on first need', () => {
  it('presses before the load share one load and reach the module’s own handlers in order; later presses go straight to them', async () => {
    const order: string[] = [];
    const verify = () => void order.push('verify');
    const copyUrl = () => void order.push('copy-url');
    const module = gatedModule(() => {
      pages.setActionHandler('llm-verify', verify);
      pages.setActionHandler('llm-copy-url', copyUrl);
    });
    lazy.installLazyFlows({ name: 'models-page', load: module.load, actions: ['llm-verify', 'llm-copy-url'] });

    click('btn-llm-verify');
    click('btn-copy-llm-url');
    click('btn-llm-verify');
    await settle();
    expect(order).toEqual([]);
    module.release();
    await vi.waitFor(() => expect(order).toEqual(['verify', 'copy-url', 'verify']));
    expect(module.load).toHaveBeenCalledTimes(1);
    expect(pages.actionHandler('llm-verify')).toBe(verify);
    click('btn-llm-verify');
    expect(order.at(-1)).toBe('verify');
    expect(toasts).toEqual([]);
  });

  it('showing a page loads its module in the background; its load task runs the module’s own loader', async () => {
    const loaded: string[] = [];
    const llm = gatedModule(() => pages.setPageLoader('llm', () => void loaded.push('llm page load')));
    const settings = gatedModule(() => undefined);
    lazy.installLazyFlows({ name: 'models-page', load: llm.load, pages: ['llm'], pageLoaders: ['llm'] });
    lazy.installLazyFlows({ name: 'settings', load: settings.load, pages: ['settings'] });

    pages.showPage('settings');
    expect([settings.load.mock.calls.length, llm.load.mock.calls.length]).toEqual([1, 0]);
    pages.showPage('llm');
    llm.release();
    await vi.waitFor(() => expect(loaded).toEqual(['llm page load']));
    expect(llm.load).toHaveBeenCalledTimes(1);
    pages.showPage('llm');
    await vi.waitFor(() => expect(loaded).toEqual(['llm page load', 'llm page load']));
    expect(llm.load).toHaveBeenCalledTimes(1);
  });

  it('a direct handler and a flow hook hand their event and arguments on and answer the module’s result', async () => {
    const events: Event[] = [];
    const exports: unknown[][] = [];
    const module = gatedModule(() => {
      pages.setDirectHandler('env-switch-click', (event) => void events.push(event));
      hooks.setFlowHooks({ runSupportExport: async (...args) => void exports.push(args) });
    });
    lazy.installLazyFlows({ name: 'x', load: module.load, direct: ['env-switch-click'], hooks: ['runSupportExport'] });

    const trigger = document.querySelector<HTMLElement>('.env-switch-trigger')!;
    trigger.click();
    const button = document.createElement('button');
    const exported = hooks.flowHooks.runSupportExport('failure text', button, 'label');
    module.release();
    await expect(exported).resolves.toBeUndefined();
    await vi.waitFor(() => expect(events).toHaveLength(1));
    expect(events[0]!.type).toBe('click');
    expect(exports).toEqual([['failure text', button, 'label']]);
    expect(module.load).toHaveBeenCalledTimes(1);
  });

  it('a failed load fails the press with its error and is tried again on the next one', async () => {
    let attempts = 0;
    const verify = vi.fn();
    const load = vi.fn(async () => {
      if (++attempts === 1) throw new Error('chunk fetch failed');
      pages.setActionHandler('llm-verify', verify);
    });
    lazy.installLazyFlows({ name: 'models-page', load, actions: ['llm-verify'] });

    await expect(outcome(Promise.resolve(pages.actionHandler('llm-verify')!()))).resolves.toEqual({ error: 'chunk fetch failed' });
    click('btn-llm-verify');
    await vi.waitFor(() => expect(verify).toHaveBeenCalledTimes(1));
    expect(load).toHaveBeenCalledTimes(2);
  });

  it('a call whose session ended while the module loaded ends as stale, without reaching the module', async () => {
    const verify = vi.fn();
    const module = gatedModule(() => pages.setActionHandler('llm-verify', verify));
    lazy.installLazyFlows({ name: 'models-page', load: module.load, actions: ['llm-verify'] });

    const pressed = outcome(Promise.resolve(pages.actionHandler('llm-verify')!()));
    session.sessionState.sessionGeneration += 1;
    module.release();
    expect(await pressed).toEqual({ error: 'AUTH_OPERATION_STALE' });
    expect(verify).not.toHaveBeenCalled();
    // The module stays loaded: the next press reaches it.
    await pages.actionHandler('llm-verify')!();
    expect(verify).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['action', { actions: ['llm-verify'] }, () => pages.actionHandler('llm-verify')!(), 'models-page-flows installed no action "llm-verify"'],
    ['page loader', { pageLoaders: ['llm'] }, () => pages.pageLoader('llm')!(), 'models-page-flows installed no page loader "llm"'],
    ['flow hook', { hooks: ['loadAnnouncements'] as const }, () => hooks.flowHooks.loadAnnouncements(), 'models-page-flows installed no flow hook "loadAnnouncements"'],
  ])('a module that leaves out a declared %s fails the call', async (_kind, names, call, expected) => {
    const load = vi.fn(async () => undefined);
    lazy.installLazyFlows({ name: 'models-page', load, ...names });
    expect(await outcome(Promise.resolve(call()))).toEqual({ error: expected });
    expect(load).toHaveBeenCalledTimes(1);
  });
});
