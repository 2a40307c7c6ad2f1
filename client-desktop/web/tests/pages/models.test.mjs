// The private models page on a signed-in page with the fake native side: the proxy's base URL,
// the local key and the MCP JSON on arrival, the account's models with their tag line after
// "验证模型" (the model token handed over before the proxy is asked), and the profile card.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { navigateTo } from './harness.mjs';
import { openSignedIn } from './signed_in.mjs';

const LAUNCHER = 'C:\\Program Files\\Corvane Zuro\\corvane-link-mcp.exe';
const CAPABILITY = `cvlink_${'a1'.repeat(32)}`;
const STATUS = {
  running: true,
  initializing: false,
  base_url: 'http://127.0.0.1:17631/v1',
  local_capability: CAPABILITY,
  mcp_launcher_path: LAUNCHER,
  error: null,
};
const MODELS = [
  { id: 'glm-4.6', context_window: 131072, max_output_tokens: 8192, supports_reasoning: true, supports_tools: true, supports_vision: null },
  { id: 'embed-small', context_window: null, max_output_tokens: null, supports_reasoning: null, supports_tools: null, supports_vision: null },
];

const text = (page, selector) => page.textContent(selector);

describe('private models page', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  test('shows the base URL, the local key, the MCP JSON and, after "验证模型", the models with their tags', async () => {
    const browser = await openSignedIn({
      answers: {
        get_llm_proxy_status: { value: STATUS },
        verify_llm_proxy: { value: { ok: true, models: MODELS } },
      },
    });
    browsers.push(browser);
    const { page, calls } = browser;
    await navigateTo(page, 'llm');
    await page.waitForFunction(() => document.getElementById('llm-proxy-status').textContent === '本机代理已运行，模型授权已就绪');
    assert.ok(await page.$eval('#llm-proxy-status', (element) => element.classList.contains('llm-status-ready')));
    assert.equal(await text(page, '#llm-base-url'), 'http://127.0.0.1:17631/v1');
    assert.equal(await text(page, '#llm-local-capability'), CAPABILITY);
    assert.equal(
      await text(page, '#mcp-config-code'),
      JSON.stringify({ mcpServers: { 'corvane-link': { type: 'stdio', command: LAUNCHER, args: [], disabled: false } } }, null, 2),
    );
    assert.equal(await text(page, '#llm-models'), '点击“验证模型”读取当前账号可用模型');

    await page.click('#btn-llm-verify');
    await page.waitForSelector('#llm-models .llm-model-row');
    const rows = await page.$$eval('#llm-models .llm-model-row', (list) =>
      list.map((row) => [row.querySelector('code').textContent, row.querySelector('.llm-model-tags').textContent, row.querySelector('button').textContent]),
    );
    assert.deepEqual(rows, [
      ['glm-4.6', '深度思考 · 工具调用 · 128K 上下文 · 8K 输出', '复制模型 ID'],
      ['embed-small', '私有模型', '复制模型 ID'],
    ]);
    assert.equal(await text(page, '#toast'), '私有模型连接验证通过');
    assert.equal(await text(page, '#btn-llm-verify'), '验证模型');
    // The proxy was asked once, after the model token had been handed to the native side.
    const order = (await calls()).map((call) => call.cmd).filter((cmd) => cmd === 'set_llm_access_token' || cmd === 'verify_llm_proxy');
    assert.equal(order.filter((cmd) => cmd === 'verify_llm_proxy').length, 1);
    assert.ok(order.indexOf('set_llm_access_token') < order.indexOf('verify_llm_proxy'));
  });

  test('with the tunnel connected the home line reads "私有模型可用" and opens the page; the profile card shows the device', async () => {
    const browser = await openSignedIn({
      answers: {
        get_vpn_state: { value: { status: 'Connected' } },
        get_user_intent: { value: 'connected' },
        is_helper_installed: { value: true },
        is_helper_outdated_cmd: { value: false },
        ziti_tunnel_status: { value: { identity_present: true } },
        ziti_verify_identity: { value: { revoked: false, requires_reenroll: false } },
        get_device_identity_info: { value: { device_name: 'PC-7', machine_id: 'm-1' } },
        get_llm_proxy_status: { value: STATUS },
        verify_llm_proxy: { value: { ok: true, models: MODELS } },
      },
    });
    browsers.push(browser);
    const { page, calls } = browser;
    await page.waitForFunction(() => document.getElementById('home-model-status').textContent === '私有模型可用');
    const checks = (await calls('verify_llm_proxy')).length;
    await page.click('#home-model-status');
    await page.waitForSelector('#page-llm.active');
    await page.waitForFunction(() => document.getElementById('llm-base-url').textContent === 'http://127.0.0.1:17631/v1');
    assert.equal(await text(page, '#llm-local-capability'), CAPABILITY);
    // Opening the page reads the proxy's state; only the verify button asks for the models.
    assert.equal((await calls('verify_llm_proxy')).length, checks);

    await navigateTo(page, 'profile');
    await page.waitForFunction(() => document.getElementById('profile-name').textContent === 'PC-7');
    assert.deepEqual([await text(page, '#profile-email'), await text(page, '#profile-avatar')], ['端到端加密保护中', '本']);
  });
});
