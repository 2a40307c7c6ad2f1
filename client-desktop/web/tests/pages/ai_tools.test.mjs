// The AI tool rows of the private-models page in Chromium with the fake native side and the page's
// fake clock: a configure call that answers after 31 s, a roll-back through the system confirmation
// box, and the WorkBuddy guidance dialog with the screenshot from the embedded assets.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { navigateTo } from './harness.mjs';
import { NOW, openSignedIn } from './signed_in.mjs';

const UNCONFIRMED = '模型配置操作超时，结果尚未确认；请先检查目标配置文件，再决定是否重试。';

const script = (page, cmd, answer) =>
  page.evaluate(([name, value]) => {
    window.__corvaneFakeBridge.answers[name] = value;
  }, [cmd, answer]);

const line = (page, id) => page.textContent(`#${id}`);

describe('AI tool configuration', () => {
  const browsers = [];
  after(async () => {
    for (const browser of browsers) await browser.close();
  });

  async function openModelsPage() {
    const browser = await openSignedIn();
    browsers.push(browser);
    await navigateTo(browser.page, 'llm');
    await browser.page.waitForSelector('#page-llm.active');
    return browser;
  }

  test('a configure call that answers after 31 s: unconfirmed at 30 s, a second press refused while it runs, a press after it runs', async () => {
    const { page, calls } = await openModelsPage();
    await page.clock.pauseAt(new Date(NOW.getTime() + 60_000));
    await script(page, 'configure_opencode', { defer: true });
    await page.click('#btn-llm-configure-opencode');
    await page.waitForFunction(() => window.__corvaneFakeBridge.deferred.some((call) => call.cmd === 'configure_opencode'));
    assert.equal(await page.textContent('#btn-llm-configure-opencode'), '配置中…');
    assert.deepEqual((await calls('configure_opencode')).map((call) => call.args), [{ expectedAuthGeneration: 5 }]);

    await page.clock.runFor(29_999);
    assert.equal(await line(page, 'llm-opencode-result'), '模型尚未配置');
    await page.clock.runFor(1);
    await page.waitForFunction((text) => document.getElementById('llm-opencode-result').textContent === text, UNCONFIRMED);
    assert.equal(await page.isDisabled('#btn-llm-configure-opencode'), false);

    // The command is still in flight: the second press reaches the native call gate and stops there.
    await page.click('#btn-llm-configure-opencode');
    await page.waitForFunction(() => document.getElementById('llm-opencode-result').textContent === 'LLM_CONFIG_NATIVE_OPERATION_IN_PROGRESS');
    assert.equal((await calls('configure_opencode')).length, 1);

    // It answers at 31 s; the page had stopped waiting, so the answer changes nothing.
    await page.clock.runFor(1_000);
    await page.evaluate(() =>
      window.__corvaneFakeBridge.settle('configure_opencode', { value: { path: 'C:\\late.json', backup_path: 'C:\\late.bak', changed: true } }),
    );
    await page.clock.runFor(100);
    assert.equal(await line(page, 'llm-opencode-result'), 'LLM_CONFIG_NATIVE_OPERATION_IN_PROGRESS');
    assert.equal(await page.isHidden('#btn-llm-rollback-opencode'), true);

    await script(page, 'configure_opencode', { value: { path: 'C:\\Users\\u\\.config\\opencode\\opencode.json', backup_path: 'C:\\oc.bak', changed: true } });
    await page.click('#btn-llm-configure-opencode');
    await page.waitForFunction(() => document.getElementById('llm-opencode-result').textContent.startsWith('已配置'));
    assert.equal(await line(page, 'llm-opencode-result'), '已配置 C:\\Users\\u\\.config\\opencode\\opencode.json，并创建可回滚备份');
    assert.equal(await page.isVisible('#btn-llm-rollback-opencode'), true);
    assert.equal((await calls('configure_opencode')).length, 2);
  });

  test('a roll-back asks the system confirmation box; declining sends nothing, accepting restores', async () => {
    const { page, calls } = await openModelsPage();
    await script(page, 'configure_workbuddy_mcp', { value: { path: 'mcp.json', backup_path: 'mcp.bak', launcher_path: 'C:\\link.exe', changed: true } });
    await page.click('#btn-mcp-configure-workbuddy');
    await page.waitForSelector('#btn-mcp-rollback-workbuddy:not([hidden])');

    const asked = [];
    const pressAnswering = (accept) =>
      Promise.all([
        page.waitForEvent('dialog', { timeout: 5_000 }).then((dialog) => {
          asked.push([dialog.type(), dialog.message()]);
          return accept ? dialog.accept() : dialog.dismiss();
        }),
        page.click('#btn-mcp-rollback-workbuddy'),
      ]);
    await script(page, 'rollback_workbuddy_mcp', { value: 'C:\\mcp.json' });
    await pressAnswering(false);
    await pressAnswering(true);
    await page.waitForFunction(() => document.getElementById('mcp-workbuddy-result').textContent === '已恢复 C:\\mcp.json');
    const message = '确认恢复配置前的 WorkBuddy MCP 备份？当前配置也会保留回滚前副本。';
    assert.deepEqual(asked, [['confirm', message], ['confirm', message]]);
    // One roll-back only: the declined press sent nothing.
    assert.deepEqual((await calls('rollback_workbuddy_mcp')).map((call) => call.args), [{ backupPath: 'mcp.bak', expectedAuthGeneration: 5 }]);
    assert.equal(await page.isHidden('#btn-mcp-rollback-workbuddy'), true);
  });

  test('a failed WorkBuddy models configuration opens the guidance dialog with the embedded screenshot', async () => {
    const { page } = await openModelsPage();
    await script(page, 'configure_workbuddy', { error: 'WorkBuddy 配置文件被占用' });
    await page.click('#btn-llm-configure-workbuddy');
    await page.waitForSelector('#app-dialog img.workbuddy-guide-image');
    assert.equal(await line(page, 'llm-workbuddy-result'), 'WorkBuddy 配置文件被占用');
    assert.equal(await page.textContent('#app-dialog .app-dialog-title'), 'WorkBuddy 自动配置未完成');
    await page.waitForFunction(() => document.querySelector('#app-dialog img').complete);
    const image = await page.$eval('#app-dialog img', (img) => ({ width: img.naturalWidth, height: img.naturalHeight, alt: img.alt }));
    assert.deepEqual(image, { width: 956, height: 1646, alt: 'WorkBuddy 模型手动配置示例' });
  });
});
