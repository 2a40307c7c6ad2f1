// The connection area in the browser with the fake native side and a fixed clock: the retry of
// transient connect failures, the cancel of a running connect, the bootstrap's helper step, the
// tunnel health with its repair and back-off, and the offline signal the provisioning service
// contradicts.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { bundleInterfaceModules, fakeCalls, openInterface } from './harness.mjs';
import { HEALTHY_STATS, installFakeTunnel, UNHEALTHY_STATS, waitForBootstrapEnd } from './fake_tunnel.mjs';

const NOW = new Date('2026-03-02T08:00:00Z');

describe('connection area', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  async function open(tunnel, options = {}) {
    const browser = await openInterface({ clock: NOW, ...options });
    browsers.push(browser);
    await installFakeTunnel(browser.page, tunnel);
    await browser.page.goto(`${browser.origin}/`);
    await waitForBootstrapEnd(browser.page);
    return browser;
  }

  const toasts = (page) => page.evaluate(() => window.__toasts);
  const text = (page, id) => page.textContent(`#${id}`);

  test('transient failures: three connect_vpn calls, 1.2–2.0 s and 2.0–3.0 s apart, then the background retry', async () => {
    const { page } = await open({ intent: 'disconnected', connectErrors: ['os error 10060', 'connection refused', 'connection reset by peer'] });
    assert.equal(await text(page, 'home-status-text'), '待连接至集团安全网络');
    await page.clock.pauseAt(new Date(NOW.getTime() + 60_000));
    await page.click('#btn-hub-connect');
    const done = () => page.evaluate(() => window.__toasts.includes('网络暂时不可用，将在后台自动重试连接'));
    for (let i = 0; i < 60 && !(await done()); i++) await page.clock.runFor(100);
    assert.ok(await done());
    const times = await page.evaluate(() => window.__tunnel.connectTimes);
    assert.equal(times.length, 3);
    const [first, second] = [times[1] - times[0], times[2] - times[1]];
    assert.ok(first >= 1_200 && first < 2_000, `first wait ${first}`);
    assert.ok(second >= 2_000 && second < 3_000, `second wait ${second}`);
    const shown = await toasts(page);
    assert.equal(shown.filter((t) => t === '网络不稳定，正在自动重试…').length >= 1, true);
    const calls = await fakeCalls(page, 'connect_vpn');
    assert.ok(calls.every((c) => c.args.preserveIntentOnFailure === true && c.args.expectedAuthGeneration === 0));
  });

  test('a click during a connect cancels it with its texts; the connect failure itself is only logged', async () => {
    const { page, consoleMessages } = await open({ intent: 'disconnected', deferConnect: true });
    await page.click('#btn-hub-connect');
    await page.waitForFunction(() => window.__corvaneFakeBridge.deferred.some((c) => c.cmd === 'connect_vpn'));
    assert.equal(await text(page, 'hub-label'), '连接中');
    assert.equal(await text(page, 'home-encrypted-text'), '正在注册身份并建立隧道，再次点击可取消');
    await page.evaluate(() => window.__corvaneFakeBridge.emit('vpn://connect-progress', { milestone: 'router-connected', elapsedSecs: 12 }));
    assert.equal(await text(page, 'home-status-text'), '安全网络已连接 · 正在加载可用应用（12s）');
    await page.evaluate(() => window.__corvaneFakeBridge.emit('vpn://connect-progress', { milestone: 'router-connected', elapsedSecs: 10 }));
    assert.equal(await text(page, 'home-status-text'), '安全网络已连接 · 正在加载可用应用（12s）');
    await page.click('#btn-hub-connect');
    await page.waitForFunction(() => window.__toasts.includes('已取消连接'));
    const shown = await toasts(page);
    assert.ok(shown.indexOf('正在取消连接…') < shown.indexOf('已取消连接'), shown.join(' | '));
    assert.ok(!shown.some((t) => t.startsWith('连接失败') || t.startsWith('连接操作失败')), shown.join(' | '));
    assert.equal((await fakeCalls(page, 'disconnect_vpn')).length, 1);
    await page.waitForFunction(() => document.getElementById('hub-label').textContent === '开启连接');
    assert.equal(await text(page, 'home-status-text'), '待连接至集团安全网络');
    assert.ok(consoleMessages.some((m) => m.text === '[connect] manual attempt superseded by disconnect/logout'));
  });

  test('the helper step: a current helper is skipped, an outdated one updated, a missing one installed (not "updated")', async () => {
    const updateToasts = ['正在更新网络助手...', '网络助手已更新'];
    const cases = [
      { installed: true, outdated: false, commands: [], toasts: [] },
      { installed: true, outdated: true, commands: ['update_helper_binary'], toasts: updateToasts },
      // The version probe answers "outdated" for a machine without a helper as well.
      { installed: false, outdated: true, commands: ['install_privileged_helper'], toasts: [] },
    ];
    for (const expected of cases) {
      const { page } = await open({ intent: 'connected', installed: expected.installed, outdated: expected.outdated, stats: HEALTHY_STATS });
      await page.waitForFunction(() => document.getElementById('home-status-text').textContent === '端到端加密保护中');
      const admin = (await fakeCalls(page)).map((c) => c.cmd).filter((cmd) => cmd === 'update_helper_binary' || cmd === 'install_privileged_helper');
      assert.deepEqual(admin, expected.commands, JSON.stringify(expected));
      const shown = [...new Set((await toasts(page)).filter((toast) => toast.includes('网络助手')))];
      assert.deepEqual(shown, expected.toasts, JSON.stringify(expected));
      assert.equal(await text(page, 'hub-label'), '已连接');
    }
  });

  test('a click while the bootstrap installs the helper only asks to wait; an Error state names its cause', async () => {
    const browser = await openInterface({ clock: NOW });
    browsers.push(browser);
    const { page } = browser;
    await installFakeTunnel(page, { intent: 'disconnected', installed: false });
    await page.addInitScript(() => {
      const hold = () => {
        const bridge = window.__corvaneFakeBridge;
        if (!bridge?.handle) return setTimeout(hold, 0);
        const scripted = bridge.handle;
        bridge.handle = (call) => (call.cmd === 'install_privileged_helper' ? { defer: true } : scripted(call));
      };
      hold();
    });
    await page.goto(`${browser.origin}/`);
    await page.waitForFunction(() => window.__corvaneFakeBridge.deferred.some((c) => c.cmd === 'install_privileged_helper'));
    assert.equal(await text(page, 'home-status-text'), '安装网络助手');
    await page.click('#btn-hub-connect');
    await page.waitForFunction(() => window.__toasts.includes('正在完成安全连接初始化，请稍候…'));
    assert.deepEqual(await fakeCalls(page, 'connect_vpn'), []);
    await page.evaluate(() => {
      window.__tunnel.installed = true;
      window.__corvaneFakeBridge.settle('install_privileged_helper', { value: null });
    });
    await page.waitForFunction(() => window.__panelTitles.includes('已就绪'));
    await page.evaluate(() => {
      window.__tunnel.status = 'Error';
      window.__corvaneFakeBridge.handle = ((scripted) => (call) =>
        call.cmd === 'get_vpn_state' ? { value: { status: 'Error', error: 'Ziti DNS nameserver is not reachable yet' } } : scripted(call))(
        window.__corvaneFakeBridge.handle,
      );
      window.__corvaneFakeBridge.emit('vpn://state', { status: 'Error' });
    });
    await page.waitForFunction(() => document.getElementById('hub-label').textContent === '重新连接');
    await page.waitForFunction(() => !document.querySelector('#bootstrap-panel.visible'));
    assert.equal(await text(page, 'home-status-text'), '安全 DNS 尚未就绪，请断开后重新连接。');
  });

  test('an identity that needs re-enrolment is dropped and enrolled again under the host name', async () => {
    const { page } = await open({ intent: 'connected', stats: HEALTHY_STATS, verify: { revoked: false, requires_reenroll: true } });
    await page.waitForFunction(() => document.getElementById('home-status-text').textContent === '端到端加密保护中');
    // The identity commands in order (the tunnel statistics and the application catalogue run beside them).
    const commands = (await fakeCalls(page))
      .map((c) => c.cmd)
      .filter((cmd) => cmd.startsWith('ziti_') && cmd !== 'ziti_tunnel_stats' && cmd !== 'ziti_list_services');
    assert.deepEqual(commands.slice(0, 4), ['ziti_tunnel_status', 'ziti_verify_identity', 'ziti_force_reenroll', 'ziti_enroll']);
    const [enrol] = await fakeCalls(page, 'ziti_enroll');
    assert.deepEqual(enrol.args, { deviceName: 'desk-01', expectedAuthGeneration: 0 });
  });

  test('a failed enrolment keeps the panel with its error and retry; the retry completes the bootstrap', async () => {
    const browser = await openInterface({ clock: NOW });
    browsers.push(browser);
    const { page } = browser;
    // The user left the tunnel disconnected, so no repair connects behind the failed bootstrap.
    await installFakeTunnel(page, { intent: 'disconnected', identityPresent: false, enrollErrors: ['enrolment rejected: invalid identity'] });
    await page.goto(`${browser.origin}/`);
    await page.waitForSelector('#bootstrap-retry');
    assert.equal(await page.textContent('.bootstrap-title'), '初始化未完成');
    assert.equal(await page.textContent('.bootstrap-error'), 'enrolment rejected: invalid identity');
    const steps = await page.$$eval('.bootstrap-step', (list) => list.map((s) => s.className));
    assert.deepEqual(steps, ['bootstrap-step bootstrap-step-skipped', 'bootstrap-step bootstrap-step-error', 'bootstrap-step bootstrap-step-pending']);
    assert.equal(await text(page, 'home-status-text'), '初始化未完成，请查看下方错误信息');
    // The welcome line follows with the next dashboard refresh.
    await page.clock.runFor(5_000);
    await page.waitForFunction(() => document.getElementById('home-welcome').textContent === '安全连接需要处理');
    await page.click('#bootstrap-retry');
    await page.waitForFunction(() => window.__panelTitles.at(-1) === '已就绪');
    assert.deepEqual((await fakeCalls(page, 'ziti_enroll')).length, 2);
    const records = (await fakeCalls(page, 'record_client_failure')).map((c) => c.args.category);
    assert.ok(records.includes('bootstrap-enroll-ziti'), records.join(','));
  });

  test('three unhealthy samples: recovering, a 2 s poll and a repair connect', async () => {
    const { page } = await open({ status: 'Connected', intent: 'connected', stats: UNHEALTHY_STATS, deferConnect: false });
    await page.clock.pauseAt(new Date(NOW.getTime() + 60_000));
    // The bootstrap's own connect has run; the repair's connect comes after the third sample.
    const before = (await fakeCalls(page, 'connect_vpn')).length;
    await page.evaluate(() => {
      window.__tunnel.deferConnect = true;
    });
    for (let i = 0; i < 3 && (await text(page, 'hub-label')) !== '恢复中'; i++) await page.clock.runFor(5_000);
    await page.waitForFunction(() => document.getElementById('hub-label').textContent === '恢复中');
    assert.equal(await text(page, 'home-status-text'), '网络波动，正在自动恢复安全隧道');
    await page.clock.runFor(10);
    await page.waitForFunction((n) => window.__corvaneFakeBridge.calls.filter((c) => c.cmd === 'connect_vpn').length > n, before);
    const repair = (await fakeCalls(page, 'connect_vpn')).at(-1);
    assert.equal(repair.args.preserveIntentOnFailure, true);
    const reads = async () => (await fakeCalls(page, 'get_vpn_state')).length;
    const start = await reads();
    await page.clock.runFor(6_000);
    assert.equal((await reads()) - start, 3);
  });

  test('a transient repair failure is retried after 15 s, the next after 30 s (plus up to 3 s each)', async () => {
    const { page } = await open({ status: 'Connected', intent: 'connected', stats: UNHEALTHY_STATS });
    await page.clock.pauseAt(new Date(NOW.getTime() + 60_000));
    await page.evaluate(() => {
      window.__tunnel.connectTimes = [];
      window.__tunnel.connectErrors = Array(12).fill('connection refused');
    });
    await page.clock.runFor(80_000);
    const times = await page.evaluate(() => window.__tunnel.connectTimes);
    // Each repair is one connect with its three attempts; the gaps between repairs are the back-off.
    assert.ok(times.length >= 9, `connects ${times.map((t) => t - times[0]).join(',')}`);
    const gaps = [times[3] - times[2], times[6] - times[5]];
    assert.ok(gaps[0] >= 15_000 && gaps[0] < 18_000, `gap ${gaps[0]}`);
    assert.ok(gaps[1] >= 30_000 && gaps[1] < 33_000, `gap ${gaps[1]}`);
  });

  test('the repair scheduler: 15/30/60/120 s back-off with jitter, soft and hard expedite, parking', async () => {
    // A bare page of the origin (no interface, so no animation frames) runs the scheduler module.
    const browser = await openInterface({ clock: NOW });
    browsers.push(browser);
    const { page } = browser;
    await page.goto(`${browser.origin}/scheduler-test`);
    await page.clock.pauseAt(new Date(NOW.getTime() + 10_000));
    await page.evaluate(await bundleInterfaceModules(['src/connection/health_core.ts'], 'HealthCore'));
    const result = await page.evaluate(async () => {
      const { RepairScheduler } = window.HealthCore;
      const runs = [];
      const make = (random, results) => {
        const env = {
          setTimer: (action, ms) => setTimeout(action, ms),
          clearTimer: (handle) => clearTimeout(handle),
          random: () => random,
          now: () => Date.now(),
        };
        return new RepairScheduler(async () => {
          runs.push(Date.now());
          return results.shift() ?? 'retry';
        }, env);
      };
      window.__runs = runs;
      window.__low = make(0, []);
      window.__high = make(0.9999, []);
      return true;
    });
    assert.equal(result, true);
    // Drives one scheduler: schedule, then let it retry with back-off five times.
    const delays = async (name) => {
      await page.evaluate((n) => {
        window.__runs.length = 0;
        window[n].schedule();
      }, name);
      await page.clock.runFor(15_000 + 30_000 + 60_000 + 120_000 + 120_000 + 3_000 * 5);
      const runs = await page.evaluate(() => window.__runs.slice());
      const start = await page.evaluate(() => Date.now()) - (15_000 + 30_000 + 60_000 + 120_000 + 120_000 + 3_000 * 5);
      return runs.map((t, i) => t - (i === 0 ? start : runs[i - 1]));
    };
    assert.deepEqual(await delays('__low'), [15_000, 30_000, 60_000, 120_000, 120_000]);
    await page.evaluate(() => window.__low.cancel());
    assert.deepEqual(await delays('__high'), [17_999, 32_999, 62_999, 122_999, 122_999]);
    await page.evaluate(() => window.__high.cancel());

    // A hard expedite resets the back-off and runs at once; a soft one within 15 s of the last is refused.
    const expedite = await page.evaluate(async () => {
      const s = window.__low;
      window.__runs.length = 0;
      s.schedule();
      s.schedule();
      const afterTwo = s.attempt;
      s.expedite(false);
      const timerAfterSoft = s.timer !== null;
      return { afterTwo, timerAfterSoft };
    });
    assert.deepEqual(expedite, { afterTwo: 1, timerAfterSoft: true });
    await page.clock.runFor(1);
    assert.equal((await page.evaluate(() => window.__runs.length)), 1);
    const soft = await page.evaluate(() => {
      const s = window.__low;
      const pending = s.timer;
      s.expedite(false);
      return { replaced: s.timer !== pending, attempt: s.attempt };
    });
    assert.deepEqual(soft, { replaced: false, attempt: 2 });
    await page.evaluate(() => window.__low.expedite(true));
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => window.__runs.length), 2);
    assert.equal(await page.evaluate(() => window.__low.attempt), 1);
  });

  test('offline, but the provisioning service answers its /health: the repair proceeds as online', async () => {
    const health = [];
    const { page, consoleMessages } = await open(
      { intent: 'disconnected' },
      {
        answers: { get_app_settings: { value: { provision_api_url: 'https://provision.corvane.test//' } } },
        outsideRoute: async (route, url) => {
          if (url.origin !== 'https://provision.corvane.test') return false;
          health.push(url.pathname);
          await route.fulfill({ status: 200, body: 'ok' });
          return true;
        },
      },
    );
    await page.evaluate(() => {
      Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: () => false });
      window.dispatchEvent(new Event('offline'));
      window.__tunnel.intent = 'connected';
    });
    await page.clock.runFor(5_000);
    await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'connect_vpn'));
    assert.deepEqual(health, ['/health']);
    assert.ok(consoleMessages.some((m) => m.text === '[health] Windows offline signal contradicted by application reachability'));
    assert.ok((await fakeCalls(page, 'notify_ziti_network_change')).length >= 1);
    await page.waitForFunction(() => document.getElementById('hub-label').textContent === '已连接');
  });
});
