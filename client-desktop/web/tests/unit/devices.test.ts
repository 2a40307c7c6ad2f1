// @vitest-environment happy-dom
// The device card's values, the display rules of the account's claims and the clipboard copy.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const shown: Array<[string, boolean]> = [];
vi.mock('../../src/shell/toast', () => ({ showToast: (text: string, isError = false) => void shown.push([text, isError]) }));

let info: typeof import('../../src/devices/device_info');
let page: typeof import('../../src/devices/devices_page');
let transport: FakeTransport;

beforeEach(async () => {
  vi.resetModules();
  shown.length = 0;
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  info = await import('../../src/devices/device_info');
  page = await import('../../src/devices/devices_page');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('device card', () => {
  it.each([
    [null, null, false, 'Disconnected', { title: '尚未注册设备', state: '未注册', shortId: '-', machineId: '', identity: '-', platform: 'desktop' }],
    [{ identity_present: true }, null, false, 'Disconnected', { title: '本机设备', state: '已注册' }],
    [{ identity_present: true }, null, false, 'Connected', { title: '本机设备', state: '运行中', running: true }],
    [null, { device_name: 'PC-7', identity_id: 'id-1', short_machine_id: 'abc' }, true, 'Connected', { title: 'PC-7', state: '加载中...', shortId: 'abc', registered: true }],
  ])('%o %o loading=%s %s', (tunnel, identity, loading, vpn, expected) => {
    expect(page.deviceCard(tunnel, identity, loading, vpn)).toMatchObject(expected);
  });
});

describe('devices page after a re-enrolment', () => {
  it('draws the tunnel as it is once the re-enrolment disconnected it, not as it was before', async () => {
    document.body.innerHTML = '<div id="device-list"></div>';
    const session = await import('../../src/auth/session_state');
    const { connectionState } = await import('../../src/connection/state');
    const { setFlowHooks } = await import('../../src/shell/flow_hooks');
    session.sessionState.signedIn = true;
    connectionState.current = { status: 'Connected' };
    transport.answers.set('get_auth_generation', { value: 3 });
    // The identity is gone and its enrolment failed (the service address refused it).
    transport.answers.set('ziti_tunnel_status', { value: { identity_present: false, running: false, pid: null } });
    transport.answers.set('get_device_identity_info', { value: { device_name: 'PC-7', machine_id: 'm-1', short_machine_id: 's-1', platform: 'windows' } });
    setFlowHooks({
      forceReenrollIdentity: async () => undefined,
      readVpnState: async () => connectionState.current,
      disconnectVpn: async () => {
        connectionState.current = { status: 'Disconnected' };
      },
      runBootstrap: async () => undefined,
    });
    const done = page.reenrollDevice();
    await vi.waitFor(() => expect(document.getElementById('btn-device-reenroll-confirm')).not.toBeNull());
    document.getElementById('btn-device-reenroll-confirm')?.click();
    await done;
    const card = document.getElementById('device-list');
    expect(card?.querySelector('.badge')?.textContent).toBe('未注册');
    expect(card?.querySelector('.badge')?.classList.contains('badge-expired')).toBe(true);
    expect(card?.textContent).toContain('状态未注册 · PID -');
    expect(shown).toEqual([['本机身份已清理，正在重新注册...', false]]);
  });
});

describe('display claims', () => {
  it.each([
    [{ name: '  ', username: 'bob', email: 'alice@corp.example' }, 'alice', 'alice@corp.example', 'A'],
    [{ preferred_username: 'carol@corp.example' }, 'carol@corp.example', 'carol@corp.example', 'C'],
    [{ username: 'dave' }, 'dave', '', 'D'],
    [{ email: '@corp.example' }, '@corp.example', '@corp.example', '@'],
    [null, '', '', '本'],
  ])('%o → %s / %s / %s', (claims, name, second, initial) => {
    expect(info.displayName(claims)).toBe(name);
    expect(info.displaySecondLine(claims)).toBe(second);
    expect(info.displayInitial(claims)).toBe(initial);
  });
});

describe('copyToClipboard', () => {
  it('copies once at a time and names the label in its toasts', async () => {
    vi.useFakeTimers();
    let finish: () => void = () => undefined;
    const writeText = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    const first = info.copyToClipboard('one', '支持信息');
    expect(await info.copyToClipboard('two', '支持信息')).toBe(false);
    expect(shown).toEqual([['支持信息复制请求仍在处理中，请稍候', true]]);
    finish();
    expect(await first).toBe(true);
    expect(shown[1]).toEqual(['支持信息已复制', false]);

    // A write that hangs ends after 2 s.
    const hanging = info.copyToClipboard('three', '登录地址');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(await hanging).toBe(false);
    expect(shown[2]).toEqual(['登录地址复制失败，请检查系统剪贴板权限', true]);
  });

  it('fails without a clipboard', async () => {
    vi.stubGlobal('navigator', {});
    expect(await info.copyToClipboard('x', '完整设备 ID')).toBe(false);
    expect(shown).toEqual([['完整设备 ID复制失败，请检查系统剪贴板权限', true]]);
  });
});
