// @vitest-environment happy-dom
// The connection diagnosis dialog and the support export's race between its reply and its event.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

const shown: Array<[string, boolean]> = [];
vi.mock('../../src/shell/toast', () => ({ showToast: (text: string, isError = false) => void shown.push([text, isError]) }));

let transport: FakeTransport;
let diagnostics: typeof import('../../src/diagnostics/network_diagnostics');
let exports: typeof import('../../src/diagnostics/support_export');

const REPORT = {
  platform: 'windows',
  summary: '检测到其他 VPN',
  failure: 'native failure text',
  detected_vpns: ['TunnelOne', '<b>Two</b>'],
  public_dns: ['1.1.1.1', '8.8.8.8'],
  managed_dns: [],
  route_detail: '0.0.0.0/0 via tun9',
  technical_details: ['adapter tun9 up'],
  findings: [
    { code: 'OTHER_VPN_DEFAULT_ROUTE', severity: 'error', title: '默认路由被占用', detail: 'tun9', suggestion: '请配置分流' },
    { code: 'PROXY_SET', severity: 'warning', title: '系统代理', detail: 'proxy', suggestion: '请绕过' },
  ],
};

beforeEach(async () => {
  vi.resetModules();
  shown.length = 0;
  document.body.innerHTML = '';
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  transport.answers.set('plugin:os|platform', { value: 'windows' });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  diagnostics = await import('../../src/diagnostics/network_diagnostics');
  exports = await import('../../src/diagnostics/support_export');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const toasts = () => shown.map(([text]) => text);
const dialog = () => document.getElementById('network-diagnostic-dialog');
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

describe('diagnosis dialog', () => {
  it('shows the findings, escaped tools, technical lines with the page failure, and hides on close', async () => {
    transport.answers.set('diagnose_connection_failure', { value: REPORT });
    await diagnostics.showConnectionDiagnostics(new Error('connect failed: os error 10060'));
    expect(toasts()).toEqual(['连接失败，正在检查 DNS、路由和其他 VPN…']);
    expect(transport.callsOf('diagnose_connection_failure')[0]?.args).toEqual({ failure: 'connect failed: os error 10060' });
    const element = dialog()!;
    expect(element.classList.contains('visible')).toBe(true);
    expect(element.querySelector('[role="dialog"]')?.getAttribute('aria-modal')).toBe('true');
    expect(element.querySelectorAll('.network-diagnostic-finding.severity-error')).toHaveLength(1);
    expect(element.querySelectorAll('.network-diagnostic-finding.severity-warning')).toHaveLength(1);
    expect(element.querySelector('.network-diagnostic-tools')?.textContent).toBe('同时运行的网络工具：TunnelOne<b>Two</b>');
    expect(element.querySelector('.network-diagnostic-tools b')).toBeNull();
    expect([...element.querySelectorAll('.network-diagnostic-line')].map((line) => line.textContent)).toEqual([
      '公网 DNS：1.1.1.1, 8.8.8.8',
      '内网 DNS：未解析',
      '路由：0.0.0.0/0 via tun9',
      '详细：adapter tun9 up',
      '原始错误：connect failed: os error 10060',
    ]);
    (element.querySelector('.network-diagnostic-ok') as HTMLButtonElement).click();
    expect(element.classList.contains('visible')).toBe(false);
    expect(document.getElementById('network-diagnostic-dialog')).toBe(element);
  });

  it('copies the result lines, with one NO_RESULT finding named after the summary when there are none', async () => {
    const writes: string[] = [];
    vi.stubGlobal('navigator', { clipboard: { writeText: async (text: string) => void writes.push(text) } });
    transport.answers.set('diagnose_connection_failure', { value: { ...REPORT, detected_vpns: [], findings: [], technical_details: [], route_detail: null } });
    await diagnostics.showConnectionDiagnostics('dns failure');
    (dialog()!.querySelector('.network-diagnostic-copy') as HTMLButtonElement).click();
    await flush();
    expect(writes).toEqual([
      [
        'Corvane Zuro 网络诊断（windows）',
        '结论：检测到其他 VPN',
        '检测到的 VPN：无',
        '[NO_RESULT] 检测到其他 VPN',
        '原因：基础网络检查没有发现确定问题。',
        '建议：请重试一次；如果仍然失败，请联系技术支持。',
        '公网 DNS：1.1.1.1, 8.8.8.8',
        '内网 DNS：未解析',
        '原始错误：dns failure',
      ].join('\n'),
    ]);
    expect(toasts()).toContain('诊断结果已复制');
  });

  it('a diagnosis that does not answer in 30 s shows the fallback report and records the failure', async () => {
    vi.useFakeTimers();
    transport.answers.set('diagnose_connection_failure', { defer: true });
    const running = diagnostics.showConnectionDiagnostics('connect failed');
    await vi.advanceTimersByTimeAsync(30_000);
    await running;
    const element = dialog()!;
    expect(element.querySelector('.network-diagnostic-title')?.textContent).toBe('暂时无法完成自动诊断');
    expect(element.querySelector('.network-diagnostic-finding')?.textContent).toContain('连接超时，请检查网络后重试。');
    expect([...element.querySelectorAll('.network-diagnostic-line')].map((line) => line.textContent)).toContain('详细：诊断模块错误：连接超时，请检查网络后重试。');
    expect(transport.callsOf('record_client_failure').map((call) => call.args.category)).toContain('network-diagnostics');
  });

  it('of two diagnoses for different failures only the newest is shown; a close drops a running one', async () => {
    transport.answers.set('diagnose_connection_failure', { defer: true });
    const first = diagnostics.showConnectionDiagnostics('first');
    await flush();
    const second = diagnostics.showConnectionDiagnostics('second');
    await flush();
    const [call] = transport.deferred.splice(0, 1);
    transport.reply(call!.id, { value: { ...REPORT, summary: 'first summary' } });
    await first;
    expect(dialog()).toBeNull();
    await flush();
    expect(transport.deferred.map((c) => c.args.failure)).toEqual(['second']);
    const [next] = transport.deferred.splice(0, 1);
    transport.reply(next!.id, { value: { ...REPORT, summary: 'second summary' } });
    await second;
    expect(dialog()?.querySelector('.network-diagnostic-title')?.textContent).toBe('second summary');

    const third = diagnostics.showConnectionDiagnostics('third');
    await flush();
    diagnostics.closeDiagnostics();
    expect(dialog()).toBeNull();
    const [late] = transport.deferred.splice(0, 1);
    transport.reply(late!.id, { value: REPORT });
    await third;
    expect(dialog()).toBeNull();
  });
});

describe('support export', () => {
  type Step = 'reply' | 'event' | 'wait';
  const cases: Array<{ name: string; steps: Step[]; revealOnStep: number }> = [
    { name: 'reply in time, then the event', steps: ['reply', 'event'], revealOnStep: 0 },
    { name: 'event first, then the reply in time', steps: ['event', 'reply'], revealOnStep: 1 },
    { name: 'event first, then the wait expires', steps: ['event', 'wait'], revealOnStep: 1 },
    { name: 'wait expires, then the event, then the reply', steps: ['wait', 'event', 'reply'], revealOnStep: 1 },
    { name: 'wait expires, then the reply, then the event', steps: ['wait', 'reply', 'event'], revealOnStep: 1 },
  ];

  for (const { name, steps, revealOnStep } of cases) {
    it(`presents the result exactly once: ${name}`, async () => {
      vi.useFakeTimers();
      exports.setExportClock(() => 1_700_000_000_000);
      transport.answers.set('export_connection_diagnostics', { defer: true });
      transport.answers.set('plugin:opener|reveal_item_in_dir', { value: null });
      const button = document.createElement('button');
      button.textContent = '导出完整诊断包';
      document.body.appendChild(button);
      const running = exports.exportSupportBundle('the failure', button);
      await vi.advanceTimersByTimeAsync(0);
      expect(button.disabled).toBe(true);
      expect(button.textContent).toBe('正在收集…');
      const call = transport.callsOf('export_connection_diagnostics')[0]!;
      expect(call.args).toEqual({ requestId: '1700000000000-1', failure: 'the failure' });
      const path = 'C:\\Users\\u\\Desktop\\corvane-support.zip';
      for (const [index, step] of steps.entries()) {
        if (step === 'reply') transport.reply(call.id, { value: path });
        if (step === 'event') exports.completeSupportExport({ request_id: call.args.requestId, path, error: null });
        if (step === 'wait') await vi.advanceTimersByTimeAsync(90_000);
        await vi.advanceTimersByTimeAsync(0);
        const reveals = transport.callsOf('plugin:opener|reveal_item_in_dir').length;
        expect(reveals, `after step ${index}`).toBe(index >= revealOnStep ? 1 : 0);
      }
      await running;
      await vi.advanceTimersByTimeAsync(0);
      expect(toasts().filter((text) => text === '诊断包已保存')).toHaveLength(1);
      expect(transport.callsOf('plugin:opener|reveal_item_in_dir')[0]?.args).toEqual({ paths: [path] });
      expect(toasts().includes('诊断包导出较慢，正在后台继续；完成后将自动打开位置')).toBe(steps[0] === 'wait');
      expect(button.disabled).toBe(false);
      expect(button.textContent).toBe('导出完整诊断包');
    });
  }

  it('refuses a second export while one is awaited, and ignores results of ids never begun', async () => {
    transport.answers.set('export_connection_diagnostics', { defer: true });
    const running = exports.exportSupportBundle('a');
    await flush();
    await exports.exportSupportBundle('b');
    expect(toasts()).toEqual(['诊断包仍在后台收集，完成后将自动打开位置']);
    expect(transport.callsOf('export_connection_diagnostics')).toHaveLength(1);
    exports.completeSupportExport({ request_id: 'unknown-1', path: 'x', error: null });
    exports.completeSupportExport({ path: 'x' });
    await flush();
    expect(toasts()).toHaveLength(1);
    transport.reply(transport.deferred[0]!.id, { error: 'SUPPORT_EXPORT_IN_PROGRESS: 诊断包正在导出，请稍候再试' });
    await running;
    expect(toasts().at(-1)).toBe('导出失败：诊断包仍在后台收集，完成后会自动打开保存位置。');
  });

  it('a failure announced late is presented as a background failure', async () => {
    vi.useFakeTimers();
    transport.answers.set('export_connection_diagnostics', { defer: true });
    const running = exports.exportSupportBundle('a');
    await vi.advanceTimersByTimeAsync(90_000);
    await running;
    const id = transport.callsOf('export_connection_diagnostics')[0]!.args.requestId;
    exports.completeSupportExport({ request_id: id, path: null, error: '诊断导出任务失败：disk full' });
    await vi.advanceTimersByTimeAsync(0);
    expect(toasts().at(-1)).toBe('后台诊断包导出失败：诊断导出任务失败：disk full');
  });

  it('a failed reveal copies the path; when the clipboard fails too, the final message says so', async () => {
    transport.answers.set('plugin:opener|reveal_item_in_dir', { error: 'command `plugin:opener|reveal_item_in_dir` is not available' });
    const writes: string[] = [];
    vi.stubGlobal('navigator', { clipboard: { writeText: async (text: string) => void writes.push(text) } });
    await exports.presentExportResult({ request_id: 'r', path: 'C:\\bundle.zip', error: null });
    expect(writes).toEqual(['C:\\bundle.zip']);
    expect(toasts()).toEqual(['诊断包已保存', '诊断包路径已复制']);

    shown.length = 0;
    vi.stubGlobal('navigator', {});
    await exports.presentExportResult({ request_id: 'r', path: 'C:\\bundle.zip', error: null });
    expect(toasts().at(-1)).toBe('诊断包已保存，但无法自动打开文件夹或复制路径');
  });
});
