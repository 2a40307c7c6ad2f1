// The settings page and the hidden environment chooser on a signed-in page with the fake native
// side: the save shows the stored (normalised) values, five quick clicks on a logo open "环境选择"
// with the current environment marked, and a switch signs the user out on both sides.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { navigateTo } from './harness.mjs';
import { openSignedIn } from './signed_in.mjs';

const PRODUCTION_URL = 'https://provision.corvane.example';
const TEST_URL = 'https://provision-test.corvane.example:3100';

/** Opens the page signed in with the settings kept in `window.__stored` and every toast listed. */
async function openWithSettings(browsers, stored) {
  const browser = await openSignedIn({ answers: { logout: { value: null } } });
  browsers.push(browser);
  const { page } = browser;
  await page.evaluate(
    ({ initial, productionUrl }) => {
      window.__stored = initial;
      window.__toasts = [];
      const toast = document.getElementById('toast') ?? document.body;
      new MutationObserver(() => {
        const text = document.getElementById('toast')?.textContent;
        if (text && window.__toasts.at(-1) !== text) window.__toasts.push(text);
      }).observe(toast, { subtree: true, childList: true, characterData: true });
      const bridge = window.__corvaneFakeBridge;
      const scripted = bridge.handle;
      bridge.handle = (call) => {
        if (call.cmd === 'get_app_settings') return { value: { ...window.__stored } };
        if (call.cmd === 'save_app_settings') {
          const { provision_api_url: url, managed_domain: domain } = call.args.settings;
          window.__stored = { provision_api_url: url.replace(/\/+$/, ''), managed_domain: domain.replace(/^\.+|\.+$/g, '').toLowerCase() };
          return { value: { ...window.__stored } };
        }
        if (call.cmd === 'set_app_environment') {
          window.__stored = { provision_api_url: call.args.environment === 'production' ? productionUrl : 'unused', managed_domain: 'zt.corvane.example' };
          return { value: { ...window.__stored } };
        }
        return scripted?.(call);
      };
    },
    { initial: stored, productionUrl: PRODUCTION_URL },
  );
  return browser;
}

const clickLogo = async (page, times) => {
  for (let i = 0; i < times; i++) await page.click('#btn-home-env-switch');
};

describe('settings and environment', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  test('saving shows the values the native side stored', async () => {
    const { page, calls } = await openWithSettings(browsers, { provision_api_url: PRODUCTION_URL, managed_domain: 'zt.corvane.example' });
    await navigateTo(page, 'settings');
    await page.waitForFunction((url) => document.getElementById('settings-provision-api-url').value === url, PRODUCTION_URL);
    await page.fill('#settings-provision-api-url', '  https://api.example.org//  ');
    await page.fill('#settings-managed-domain', ' .Corp.Example. ');
    await page.click('#btn-save-settings');
    await page.waitForFunction(() => window.__toasts.includes('设置已保存'));
    assert.deepEqual((await calls('save_app_settings')).map((c) => c.args), [
      { settings: { provision_api_url: 'https://api.example.org//', managed_domain: '.Corp.Example.' } },
    ]);
    assert.equal(await page.inputValue('#settings-provision-api-url'), 'https://api.example.org');
    assert.equal(await page.inputValue('#settings-managed-domain'), 'corp.example');
    assert.equal(await page.textContent('#btn-save-settings'), '保存设置');
  });

  test('five clicks on the logo open "环境选择"; four, or a pause of 1.8 s, do not; a switch signs out', async () => {
    const { page, calls } = await openWithSettings(browsers, { provision_api_url: `${TEST_URL}/`, managed_domain: 'zt.corvane.example' });
    await page.clock.pauseAt(new Date(Date.parse('2026-01-05T09:01:00Z')));
    await clickLogo(page, 4);
    await page.clock.runFor(1_800);
    await clickLogo(page, 1);
    assert.equal(await page.$('#app-dialog'), null, 'four clicks and a pause do nothing');
    await clickLogo(page, 3);
    await page.clock.runFor(1_000);
    await clickLogo(page, 1);
    await page.waitForSelector('#app-dialog');
    assert.equal(await page.textContent('#app-dialog .app-dialog-title'), '环境选择');
    const options = await page.$$eval('#app-dialog .environment-option', (buttons) =>
      buttons.map((b) => ({ env: b.dataset.env, active: b.classList.contains('active'), text: b.textContent })),
    );
    assert.deepEqual(options, [
      { env: 'production', active: false, text: `生产环境${PRODUCTION_URL}` },
      { env: 'test', active: true, text: `测试环境${TEST_URL}` },
    ]);

    await page.click('#app-dialog .environment-option[data-env="production"]');
    await page.waitForFunction(() => window.__toasts.includes('已切换到生产环境'));
    assert.deepEqual((await calls('set_app_environment')).map((c) => c.args), [{ environment: 'production' }]);
    const order = (await calls()).map((c) => c.cmd).filter((cmd) => cmd === 'set_app_environment' || cmd === 'logout');
    assert.deepEqual(order, ['set_app_environment', 'logout']);
    assert.ok(await page.isVisible('#page-login.active'));
    assert.equal(await page.$('#app-dialog'), null);
  });
});
