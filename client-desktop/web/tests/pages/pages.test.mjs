// The interface loaded from the client's embedded asset table in headless Chromium.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SCREENSHOT_DIR, nativeAssetServerTool, navigateTo, openInterface } from './harness.mjs';

const source = nativeAssetServerTool() ? 'the C++ asset server' : 'the Vite output (C++ build missing)';

const EXPECTED_CSP_START =
  "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'unsafe-eval' 'sha256-";

// Texts each page must show once it is the active page.
const PAGE_TEXTS = {
  login: ['Corvane Lumaro', '智能连接，AI 赋能', '企业单点登录', '使用企业统一身份认证完成登录', '获取帮助', '访问权限', 'Version 1.0.28 Build'],
  home: ['开启您的Lumaro办公', '待连接至集团安全网络', '模型授权待检查', '开启 AI Lumaro', '点击开启安全连接', '常用应用', '正在加载应用…'],
  apps: ['应用中心', '连接智慧，驱动协同', '发现并打开经过安全验证的企业应用', '全部应用', '从企业应用目录加载授权应用'],
  profile: ['我的', '本机设备', '设备与连接', '连接偏好设置', 'VPN 服务地址、域名分流', '私有模型', '本机设备与支持信息', '关于 CV Lumaro', '退出登录'],
  settings: ['连接设置', 'VPN 服务地址', '管理域名', '保存设置', '网络助手诊断', '重置网络助手'],
  llm: ['私有模型', '集团 LLM 安全接入', '正在检查…', '账号可用模型', '验证模型', '仅修复模型授权', '复制授权链接', 'OpenCode', 'WorkBuddy', 'VA-vozez', '一键配置'],
  devices: ['设备身份', '当前 Ziti 身份', '加载中...'],
};

describe(`pages served from ${source}`, () => {
  let browser;
  let indexResponse;

  before(async () => {
    browser = await openInterface();
    indexResponse = await browser.page.goto(`${browser.origin}/`);
    await browser.page.waitForSelector('#page-login.active');
    await browser.page.evaluate(() => document.fonts.ready);
  });

  after(async () => {
    await browser?.close();
  });

  test('the entry document carries the policy; the page is a secure context; nothing leaves the machine', async () => {
    const { page, served, outside, consoleMessages } = browser;
    assert.equal(indexResponse.status(), 200);
    if (browser.native) assert.ok(indexResponse.headers()['content-security-policy'].startsWith(EXPECTED_CSP_START));
    assert.equal(await page.title(), 'CV Lumaro');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    assert.equal(await page.evaluate(() => window.isSecureContext && typeof crypto.subtle?.digest === 'function'), true);

    await page.waitForFunction(() => {
      const player = document.querySelector('.login-logo-loader dotlottie-wc');
      return player?.dotLottie?.isLoaded === true;
    }, null, { timeout: 15_000 });
    const wasm = served.find((entry) => entry.path === '/animations/dotlottie-player.wasm');
    assert.deepEqual(wasm, { path: '/animations/dotlottie-player.wasm', status: 200, contentType: 'application/wasm' });
    assert.ok(served.some((entry) => entry.path === '/animations/corvane_loading_runtime_raster.lottie'));
    assert.ok(served.some((entry) => /^\/assets\/material-symbols-outlined-[A-Za-z0-9_-]{8}\.woff2$/.test(entry.path)));
    assert.deepEqual(outside, []);
    assert.deepEqual(served.filter((entry) => entry.status !== 200), []);
    assert.deepEqual(consoleMessages.filter((m) => m.type === 'error' || m.type === 'pageerror'), []);
  });

  test('the login page loads none of the other pages’ flows; “获取帮助” loads the devices flows and opens the support dialog', async () => {
    const { page, served } = browser;
    const flowModules = () =>
      served.filter((entry) => /^\/assets\/chunk-[a-z_]+_flows-/.test(entry.path)).map((entry) => [entry.path.replace(/-[A-Za-z0-9_-]{8}\.js$/, ''), entry.status, entry.contentType]);
    assert.ok(served.some((entry) => /^\/assets\/chunk-lottie_player-[A-Za-z0-9_-]{8}\.js$/.test(entry.path)));
    assert.deepEqual(flowModules(), []);

    await page.evaluate(() => {
      window.__corvaneFakeBridge.answers.get_device_identity_info = {
        value: { platform: 'windows', device_name: 'PC-7', short_machine_id: 'a1b2c3', machine_id: 'a1b2c3d4', identity_id: null },
      };
    });
    await page.click('#btn-open-support-login');
    await page.waitForSelector('#app-dialog .support-dialog-copy');
    const shown = await page.evaluate(() => document.querySelector('#app-dialog .app-dialog-title').textContent + ' ' + document.querySelector('#app-dialog .support-dialog-copy').textContent);
    assert.ok(shown.startsWith('获取帮助 ') && shown.includes('设备短 ID：a1b2c3'), shown);
    assert.deepEqual(flowModules(), [['/assets/chunk-devices_flows', 200, 'text/javascript; charset=utf-8']]);
    await page.evaluate(() => document.getElementById('app-dialog').remove());
  });

  test('the seven pages show their texts (screenshots at 400×660)', async () => {
    const { page } = browser;
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    for (const [pageId, texts] of Object.entries(PAGE_TEXTS)) {
      await navigateTo(page, pageId);
      await page.waitForSelector(`#page-${pageId}.active`);
      const shown = await page.evaluate((id) => document.getElementById(`page-${id}`).innerText, pageId);
      for (const text of texts) assert.ok(shown.includes(text), `${pageId} lacks "${text}"`);
      const navHidden = await page.evaluate(() => document.getElementById('bottom-nav').classList.contains('hidden'));
      assert.equal(navHidden, !['home', 'apps', 'profile'].includes(pageId), `${pageId} navigation`);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(SCREENSHOT_DIR, `${pageId}.png`) });
    }
  });

  test('"关于 CV Lumaro" opens the information dialog with the product text; "知道了" closes it', async () => {
    const { page } = browser;
    await navigateTo(page, 'profile');
    await page.click('#btn-profile-about');
    await page.waitForSelector('#app-dialog .app-dialog');
    const shown = await page.evaluate(() => ({
      title: document.querySelector('#app-dialog .app-dialog-title').textContent,
      body: document.querySelector('#app-dialog .app-dialog-body').textContent,
      button: document.getElementById('btn-dialog-close').textContent,
    }));
    assert.deepEqual(shown, {
      title: '关于 CV Lumaro',
      body: 'Corvane Lumaro以零信任网络为基础，为集团成员提供安全、稳定、可审计的企业应用接入能力。它将身份、设备与应用授权统一管理，让办公系统在受控边界内高效连接。',
      button: '知道了',
    });
    await page.click('#btn-dialog-close');
    await page.waitForSelector('#app-dialog', { state: 'detached' });
    assert.ok(await page.isVisible('#page-profile.active'));
  });

  test('only the font subsets the text needs are loaded', async () => {
    const { page, served } = browser;
    assert.equal(served.some((entry) => entry.path.includes('-cyrillic-')), false);
    await page.evaluate(() => {
      const probe = document.createElement('p');
      probe.textContent = 'Привет';
      document.getElementById('home-welcome').after(probe);
    });
    await navigateTo(page, 'home');
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => document.fonts.check('16px Inter', 'Привет'));
    assert.ok(served.some((entry) => /\/assets\/inter-cyrillic-400-normal-.*\.woff2$/.test(entry.path)));
  });

  test('a viewport 700 pixels high uses the 68-pixel navigation and the 52-pixel top bar', async () => {
    const { page } = browser;
    await page.setViewportSize({ width: 400, height: 700 });
    await navigateTo(page, 'home');
    const sizes = await page.evaluate(() => ({
      nav: document.getElementById('bottom-nav').getBoundingClientRect().height,
      bar: document.querySelector('#page-home .top-bar').getBoundingClientRect().height,
    }));
    assert.deepEqual(sizes, { nav: 68, bar: 52 });
    await page.setViewportSize({ width: 400, height: 900 });
    const tall = await page.evaluate(() => document.getElementById('bottom-nav').getBoundingClientRect().height);
    assert.equal(tall, 88);
  });
});
