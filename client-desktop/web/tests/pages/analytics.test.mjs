// Usage analytics in the served interface: the analytics service (answered by the harness's
// recorder) receives the one "Application Opened" event of the document and nothing else.
import assert from 'node:assert/strict';
import { gunzipSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { openInterface } from './harness.mjs';

// The analytics client drops the events of automated and headless browsers; the page is made to
// look like the desktop web view it runs in.
function lookLikeDesktopWebView() {
  const userAgent =
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36 Edg/156.0.0.0';
  Object.defineProperty(Navigator.prototype, 'webdriver', { get: () => false });
  Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => userAgent });
  Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => undefined });
}

/** The events of one request body, whatever encoding the analytics client chose. */
function eventsOf(request) {
  let body = request.body ?? Buffer.alloc(0);
  if (body[0] === 0x1f && body[1] === 0x8b) body = gunzipSync(body);
  let text = body.toString('utf8');
  if (text.startsWith('data=')) text = Buffer.from(decodeURIComponent(text.slice(5)), 'base64').toString('utf8');
  const parsed = JSON.parse(text);
  return Array.isArray(parsed) ? parsed : (parsed.batch ?? [parsed]);
}

describe('usage analytics', () => {
  let browser;

  before(async () => {
    browser = await openInterface({ clock: new Date('2026-03-02T08:00:00Z') });
    await browser.context.addInitScript(lookLikeDesktopWebView);
    await browser.page.goto(`${browser.origin}/`);
    await browser.page.waitForSelector('#page-login.active');
  });

  after(async () => {
    await browser?.close();
  });

  test('one document load sends exactly "Application Opened" with the platform, and nothing else', async () => {
    const { page, analytics, outside } = browser;
    // The first foreground check sets the client up; a second one (the window regains focus) must
    // not send the event again. The client sends its queue every few seconds.
    await page.clock.runFor(2_000);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(10_000);
    const deadline = Date.now() + 5_000;
    while (analytics.length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    await page.clock.runFor(20_000);

    assert.deepEqual(analytics.map((request) => request.url.pathname), ['/e/']);
    const events = analytics.flatMap(eventsOf);
    assert.deepEqual(events.map((event) => event.event), ['Application Opened']);
    const [{ properties }] = events;
    assert.equal(properties.platform, 'windows');
    assert.equal(properties.$process_person_profile, false);
    assert.equal(properties.$config_defaults, '2026-05-30');
    assert.equal(properties.$lib_custom_api_host, 'https://analytics.corvane.example');
    assert.deepEqual(outside, []);
  });
});
