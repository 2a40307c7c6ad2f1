// Connection diagnostics in the browser with the fake native side: a failed manual connection is
// diagnosed in the dialog, and the dialog's support export is presented once whichever of its
// reply and its completion event comes first.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { fakeCalls, openInterface } from './harness.mjs';
import { installFakeTunnel, waitForBootstrapEnd } from './fake_tunnel.mjs';

const NOW = new Date('2026-03-02T08:00:00Z');
const BUNDLE = 'C:\\Users\\user\\Desktop\\corvane-support-20260302.zip';
const REPORT = {
  platform: 'windows',
  summary: '检测到其他 VPN 接管了默认路由',
  failure: 'native text',
  detected_vpns: ['OtherTunnel'],
  public_dns: ['1.1.1.1'],
  managed_dns: ['100.64.10.2'],
  route_detail: null,
  technical_details: [],
  findings: [{ code: 'DEFAULT_ROUTE_TAKEN', severity: 'error', title: '默认路由被占用', detail: 'OtherTunnel 接管了默认路由', suggestion: '请为 Corvane 配置分流' }],
};

describe('connection diagnostics', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  async function openAfterFailedConnect() {
    const browser = await openInterface({
      clock: NOW,
      answers: {
        diagnose_connection_failure: { value: REPORT },
        export_connection_diagnostics: { defer: true },
        'plugin:opener|reveal_item_in_dir': { value: null },
      },
    });
    browsers.push(browser);
    const { page } = browser;
    await installFakeTunnel(page, { intent: 'disconnected', connectErrors: ['identity certificate rejected by controller'] });
    await page.goto(`${browser.origin}/`);
    await waitForBootstrapEnd(page);
    await page.click('#btn-hub-connect');
    await page.waitForSelector('#network-diagnostic-dialog.visible');
    return browser;
  }

  const count = (page, text) => page.evaluate((t) => window.__toasts.filter((shown) => shown === t).length, text);

  test('a failed connection shows the diagnosis; an export whose event arrives before its reply is presented once', async () => {
    const { page } = await openAfterFailedConnect();
    const [diagnosis] = await fakeCalls(page, 'diagnose_connection_failure');
    assert.equal(diagnosis.args.failure, 'identity certificate rejected by controller');
    assert.equal(await page.textContent('#network-diagnostic-title'), REPORT.summary);
    assert.equal(await page.textContent('.network-diagnostic-finding.severity-error .network-diagnostic-finding-title'), '默认路由被占用');
    assert.equal(await page.textContent('.network-diagnostic-tools'), '同时运行的网络工具：OtherTunnel');
    assert.ok((await page.textContent('.network-diagnostic-technical')).includes('原始错误：identity certificate rejected by controller'));

    await page.click('.network-diagnostic-export');
    await page.waitForFunction(() => window.__corvaneFakeBridge.deferred.some((c) => c.cmd === 'export_connection_diagnostics'));
    assert.equal(await page.textContent('.network-diagnostic-export'), '正在收集…');
    const [exportCall] = await fakeCalls(page, 'export_connection_diagnostics');
    assert.match(exportCall.args.requestId, /^\d+-1$/);

    // The event first: nothing is presented until the reply.
    await page.evaluate(
      ([id, path]) => window.__corvaneFakeBridge.emit('support-export://completed', { request_id: id, path, error: null }),
      [exportCall.args.requestId, BUNDLE],
    );
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    assert.equal(await count(page, '诊断包已保存'), 0);
    assert.equal((await fakeCalls(page, 'plugin:opener|reveal_item_in_dir')).length, 0);

    await page.evaluate((path) => window.__corvaneFakeBridge.settle('export_connection_diagnostics', { value: path }), BUNDLE);
    await page.waitForFunction(() => document.querySelector('.network-diagnostic-export').textContent === '导出完整诊断包');
    // A repeated event for the same id changes nothing.
    await page.evaluate(
      ([id, path]) => window.__corvaneFakeBridge.emit('support-export://completed', { request_id: id, path, error: null }),
      [exportCall.args.requestId, BUNDLE],
    );
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    assert.equal(await count(page, '诊断包已保存'), 1);
    const reveals = await fakeCalls(page, 'plugin:opener|reveal_item_in_dir');
    assert.deepEqual(reveals.map((c) => c.args), [{ paths: [BUNDLE] }]);

    await page.click('.network-diagnostic-ok');
    assert.equal(await page.isVisible('#network-diagnostic-dialog'), false);
  });

  test('a slow export: the slow toast at 90 s, a second export refused, then the late event presents the bundle once', async () => {
    const { page } = await openAfterFailedConnect();
    await page.clock.pauseAt(new Date(NOW.getTime() + 60_000));
    await page.click('.network-diagnostic-export');
    await page.waitForFunction(() => window.__corvaneFakeBridge.deferred.some((c) => c.cmd === 'export_connection_diagnostics'));
    await page.clock.runFor(90_000);
    await page.waitForFunction(() => window.__toasts.includes('诊断包导出较慢，正在后台继续；完成后将自动打开位置'));

    await page.click('.network-diagnostic-export');
    await page.waitForFunction(() => window.__toasts.includes('诊断包仍在后台收集，完成后将自动打开位置'));
    assert.equal((await fakeCalls(page, 'export_connection_diagnostics')).length, 1);

    const [exportCall] = await fakeCalls(page, 'export_connection_diagnostics');
    await page.evaluate(
      ([id, path]) => window.__corvaneFakeBridge.emit('support-export://completed', { request_id: id, path, error: null }),
      [exportCall.args.requestId, BUNDLE],
    );
    await page.waitForFunction(() => window.__toasts.includes('诊断包已保存'));
    await page.evaluate((path) => window.__corvaneFakeBridge.settle('export_connection_diagnostics', { value: path }), BUNDLE);
    await page.clock.runFor(100);
    assert.equal(await count(page, '诊断包已保存'), 1);
    assert.equal((await fakeCalls(page, 'plugin:opener|reveal_item_in_dir')).length, 1);
  });
});
