// Releases in the browser with the fake native side and a stand-in release service: a policy that
// requires an update disables every control that needs the current version, and progress events
// of an install attempt that timed out no longer change the banner.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { fakeCalls, openInterface } from './harness.mjs';

const NOW = new Date('2026-03-02T08:00:00Z');
const RELEASE_SERVICE = 'https://provision.corvane.example';
const POLICY = {
  platform: 'windows',
  arch: 'x64',
  channel: 'stable',
  current_version: '1.0.28',
  latest_version: '1.0.30',
  minimum_supported_version: '1.0.30',
  update_available: true,
  update_required: true,
  download_url: 'https://download.corvane.example/client.exe',
  sha256: '',
  release_notes_url: '',
  published_at: '2026-03-01T00:00:00Z',
};

describe('releases and updates', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  async function open(policy, answers) {
    const policyRequests = [];
    const browser = await openInterface({
      clock: NOW,
      answers,
      outsideRoute: async (route, url) => {
        if (url.origin !== RELEASE_SERVICE || url.pathname !== '/api/v1/releases/check') return false;
        policyRequests.push(url);
        await route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify(policy) });
        return true;
      },
    });
    browsers.push(browser);
    await browser.page.goto(`${browser.origin}/`);
    await browser.page.waitForSelector('#page-login.active');
    return { ...browser, policyRequests };
  }

  test('an update-required policy disables every current-version control', async () => {
    const { page, policyRequests } = await open(POLICY, { 'plugin:updater|check': { value: null } });
    await page.waitForSelector('#login-release-banner.visible.required');
    assert.equal(policyRequests.length, 1);
    assert.deepEqual(Object.fromEntries(policyRequests[0].searchParams), { platform: 'windows', arch: 'x64', current_version: '1.0.28', channel: 'stable' });
    const controls = await page.$$eval('.requires-current-version', (elements) => elements.map((e) => [e.id, e.disabled]));
    assert.ok(controls.length >= 2, 'the sign-in and the connection buttons');
    assert.deepEqual(controls, controls.map(([id]) => [id, true]));
    assert.equal(await page.textContent('#login-release-banner .release-banner-title'), '需要升级客户端');
    assert.equal(await page.textContent('#login-release-banner [data-release-download]'), '立即升级');
    // Without an installable package the button opens the download page.
    await page.evaluate(() => {
      window.__corvaneFakeBridge.answers['plugin:opener|open_url'] = { value: null };
    });
    await page.click('#login-release-banner [data-release-download]');
    await page.waitForFunction(() => window.__corvaneFakeBridge.calls.some((c) => c.cmd === 'plugin:opener|open_url'));
    assert.deepEqual((await fakeCalls(page, 'plugin:opener|open_url'))[0].args, { url: POLICY.download_url });
  });

  test('progress events of an attempt that timed out are ignored', async () => {
    const { page } = await open(
      { ...POLICY, update_available: false, update_required: false },
      {
        'plugin:updater|check': { value: { rid: 4, currentVersion: '1.0.28', version: '1.0.31', date: '2026-03-02T01:00:00Z' } },
        'plugin:updater|download_and_install': { defer: true },
      },
    );
    await page.waitForSelector('#login-release-banner.visible');
    assert.equal(await page.textContent('#login-release-banner .release-banner-title'), '发现新版本');
    await page.click('#login-release-banner [data-release-download]');
    await page.waitForFunction(() => window.__corvaneFakeBridge.deferred.some((c) => c.cmd === 'plugin:updater|download_and_install'));
    const [install] = await fakeCalls(page, 'plugin:updater|download_and_install');
    assert.equal(install.args.rid, 4);
    const emit = (event, data) =>
      page.evaluate(([id, name, body]) => window.__corvaneFakeBridge.emit('updater://download-progress', { progressId: id, event: name, data: body }), [install.args.progressId, event, data]);
    const label = () => page.textContent('#login-release-banner [data-release-download]');
    await emit('Started', { contentLength: 2000 });
    await emit('Progress', { chunkLength: 500 });
    assert.equal(await label(), '下载 25%');

    await page.clock.fastForward(900_000);
    await page.waitForFunction(() => document.querySelector('#login-release-banner [data-release-download]').textContent === '请检查安装状态');
    await emit('Progress', { chunkLength: 1000 });
    await emit('Finished', {});
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    assert.equal(await label(), '请检查安装状态');
    assert.equal(await page.$eval('#login-release-banner [data-release-download]', (b) => b.disabled), true);
  });
});
