// @vitest-environment happy-dom
// The release check's merge of its two sources and its due rule, the banners and the update-required
// block, the desktop update's attempts, stalls and outcomes, and the announcements' acknowledgements.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import announcementsContract from '../../../../testkit/contracts/announcements.json?raw';
import releasePolicyContract from '../../../../testkit/contracts/release_policy.json?raw';
import { FakeTransport } from './support/fake_transport';

const shown: Array<[string, boolean]> = [];
vi.mock('../../src/shell/toast', () => ({ showToast: (text: string, isError = false) => void shown.push([text, isError]) }));
const api = { request: vi.fn<(path: string, options?: { method?: string }) => Promise<unknown>>() };
vi.mock('../../src/api/provisioning', () => ({ provisioningApiRequest: (path: string, options?: { method?: string }) => api.request(path, options) }));

let transport: FakeTransport;
let status: typeof import('../../src/releases/release_status');
let check: typeof import('../../src/releases/release_check');
let update: typeof import('../../src/releases/desktop_update');
let announcements: typeof import('../../src/releases/announcements');
let sessionState: typeof import('../../src/auth/session_state');
let now = Date.parse('2026-03-02T08:00:00Z');

const POLICY = {
  platform: 'windows',
  arch: 'x64',
  channel: 'stable',
  current_version: '1.0.28',
  latest_version: '1.0.30',
  minimum_supported_version: '1.0.29',
  update_available: true,
  update_required: true,
  download_url: 'https://download.corvane.example/client.exe',
  sha256: '',
  release_notes_url: '',
  published_at: '2026-03-01T00:00:00Z',
};

const fetchMock = vi.fn<(url: string, init?: RequestInit) => Promise<Response>>();

beforeEach(async () => {
  vi.resetModules();
  shown.length = 0;
  api.request.mockReset();
  fetchMock.mockReset();
  now = Date.parse('2026-03-02T08:00:00Z');
  vi.stubGlobal('fetch', fetchMock);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  document.body.innerHTML = `
    <div id="login-release-banner" class="release-banner"></div>
    <button id="btn-login" class="requires-current-version"></button>
    <button id="btn-notifications"></button>
    <div id="home-release-banner" class="release-banner"></div>
    <button id="btn-hub-connect" class="requires-current-version"></button>`;
  transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  sessionState = await import('../../src/auth/session_state');
  status = await import('../../src/releases/release_status');
  check = await import('../../src/releases/release_check');
  update = await import('../../src/releases/desktop_update');
  announcements = await import('../../src/releases/announcements');
  check.setReleaseClock(() => now);
  update.setUpdateClock(() => now);
  announcements.setAnnouncementClock(() => now);
  sessionState.registerInteractiveWork('update', update.isUpdateInProgress);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const toasts = () => shown.map(([text]) => text);
const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};
const json = (body: unknown, statusCode = 200) => new Response(JSON.stringify(body), { status: statusCode, headers: { 'Content-Type': 'application/json' } });
const disabled = () => [...document.querySelectorAll<HTMLButtonElement>('.requires-current-version')].map((b) => b.disabled);

describe('release check', () => {
  const PACKAGE = { rid: 7, version: '1.0.31', date: '2026-03-02T01:00:00Z' };
  // policy: the release service's answer (or a failure); updater: the package, none, or a failure.
  const cases = [
    { name: 'both answer: the package wins, required from the policy', policy: POLICY, updater: { value: PACKAGE }, latest: '1.0.31', required: true, download: '', completed: true },
    { name: 'policy only: the policy as it is', policy: POLICY, updater: { error: 'updater offline' }, latest: '1.0.30', required: true, download: POLICY.download_url, completed: false },
    { name: 'updater says none: the policy as it is', policy: { ...POLICY, update_required: false }, updater: { value: null }, latest: '1.0.30', required: false, download: POLICY.download_url, completed: true },
    { name: 'updater only, no earlier status: not required', policy: null, updater: { value: PACKAGE }, latest: '1.0.31', required: false, download: '', completed: false },
  ];
  it.each(cases)('$name', async ({ policy, updater, latest, required, download, completed }) => {
    fetchMock.mockImplementation(async () => (policy ? json(policy) : json({ error: 'down' }, 503)));
    transport.answers.set('plugin:updater|check', updater);
    const result = await check.checkReleases(true);
    expect(result?.latest_version).toBe(latest);
    expect(result?.update_required).toBe(required);
    expect(result?.download_url).toBe(download);
    expect(status.releaseState.pendingPackage).toEqual(updater.value ?? null);
    // A completed check is not due again for 15 minutes; an incomplete one after 60 s.
    now += 61_000;
    await check.checkReleases(false);
    expect(fetchMock).toHaveBeenCalledTimes(completed ? 1 : 2);
    const url = new URL(fetchMock.mock.calls[0]![0]);
    expect(url.pathname).toBe('/api/v1/releases/check');
    expect([...url.searchParams.keys()]).toEqual(['platform', 'arch', 'current_version', 'channel']);
    expect(fetchMock.mock.calls[0]![1]).toMatchObject({ cache: 'no-store', credentials: 'omit', redirect: 'error' });
  });

  it('keeps the last known status when both fail, and two focus checks within a minute run once', async () => {
    fetchMock.mockImplementation(async () => json(POLICY));
    transport.answers.set('plugin:updater|check', { value: null });
    await check.checkReleases(true);
    fetchMock.mockImplementation(async () => {
      throw new TypeError('Failed to fetch');
    });
    transport.answers.set('plugin:updater|check', { error: 'offline' });
    now += 16 * 60_000;
    await check.checkReleases(false);
    expect(status.releaseState.status?.latest_version).toBe('1.0.30');
    expect(console.warn).toHaveBeenCalledWith('[release] all update channels unavailable; preserving last known policy');
    const calls = fetchMock.mock.calls.length;
    now += 10_000;
    await Promise.all([check.checkReleases(false), check.checkReleases(false)]);
    now += 20_000;
    await check.checkReleases(false);
    expect(fetchMock.mock.calls.length).toBe(calls);
  });

  it('a sign-in start aborts the policy request and a forced check follows the incomplete one', async () => {
    vi.useFakeTimers({ now });
    const startup = await import('../../src/auth/startup');
    const scheduled = vi.spyOn(startup, 'scheduleForegroundCheck').mockImplementation(() => undefined);
    fetchMock.mockImplementation(
      (_url, init) =>
        new Promise((_resolve, reject) => init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    transport.answers.set('plugin:updater|check', { value: null });
    const running = check.checkReleases(true);
    await flush();
    check.abortRunningReleaseCheck();
    await running;
    expect(scheduled).toHaveBeenCalledWith(0, true);
  });

  it('once the client is replaced no check reaches out, forced or not; a running one is shared', async () => {
    let answer: (response: Response) => void = () => undefined;
    fetchMock.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    transport.answers.set('plugin:updater|check', { value: null });
    const running = check.checkReleases(true);
    await flush();
    transport.onReplaced?.();
    expect(check.checkReleases(true)).toBe(running);
    answer(json(POLICY));
    await running;
    now += 16 * 60_000;
    await check.checkReleases(true);
    await check.checkReleases(false);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});

describe('banners and the update-required block', () => {
  it('disables every current-version control exactly while an update is required', async () => {
    status.releaseState.status = { ...POLICY };
    status.renderReleaseBanners();
    expect(disabled()).toEqual([true, true]);
    const banner = document.getElementById('login-release-banner')!;
    expect(banner.classList.contains('required')).toBe(true);
    expect(banner.querySelector('.release-banner-title')?.textContent).toBe('需要升级客户端');
    expect(banner.querySelector('.release-banner-versions')?.textContent).toBe('当前 1.0.28，最新 1.0.30');
    expect(banner.querySelector('[data-release-download]')?.textContent).toBe('立即升级');
    expect(status.requireCurrentVersion()).toBe(false);
    expect(toasts()).toEqual(['当前版本已低于最低可用版本，请升级后继续使用']);

    status.releaseState.status = { ...POLICY, update_required: false };
    status.renderReleaseBanners();
    expect(disabled()).toEqual([false, false]);
    expect(banner.querySelector('.release-banner-title')?.textContent).toBe('发现新版本');
    expect(banner.querySelector('[data-release-download]')?.textContent).toBe('下载');
    expect(status.requireCurrentVersion()).toBe(true);

    status.releaseState.status = { ...POLICY, update_available: false, update_required: false };
    status.renderReleaseBanners();
    expect(banner.classList.contains('visible')).toBe(false);
    expect(banner.innerHTML).toBe('');
  });
});

describe('desktop update', () => {
  const PACKAGE = { rid: 3, version: '1.0.31', date: null };
  const label = () => document.querySelector<HTMLButtonElement>('#home-release-banner [data-release-download]');

  beforeEach(() => {
    vi.useFakeTimers({ now });
    status.releaseState.status = { ...POLICY, update_required: false };
    status.releaseState.pendingPackage = PACKAGE;
    status.renderReleaseBanners();
  });

  const progress = (progressId: unknown, event: string, data: Record<string, unknown> = {}) => update.onUpdaterProgress({ progressId, event, data });

  it('ignores the progress of an attempt that timed out', async () => {
    transport.answers.set('plugin:updater|download_and_install', { defer: true });
    const running = update.installDesktopUpdate();
    await flush();
    const [call] = transport.callsOf('plugin:updater|download_and_install');
    expect(call?.args).toMatchObject({ rid: 3, timeout: 600_000 });
    expect(update.isUpdateInProgress()).toBe(true);
    progress(call!.args.progressId, 'Started', { contentLength: 1000 });
    progress(call!.args.progressId, 'Progress', { chunkLength: 250 });
    expect(label()?.textContent).toBe('下载 25%');
    await vi.advanceTimersByTimeAsync(900_000);
    now += 900_000;
    await running;
    expect(label()?.textContent).toBe('请检查安装状态');
    expect(label()?.disabled).toBe(true);
    expect(toasts()).toContain('更新安装状态尚未确认，请检查系统安装窗口并手动重启；请勿重复安装');
    progress(call!.args.progressId, 'Progress', { chunkLength: 500 });
    progress(call!.args.progressId, 'Finished');
    expect(label()?.textContent).toBe('请检查安装状态');
    // The native call has not ended: a second install is refused with the unconfirmed outcome.
    expect(update.isUpdateInProgress()).toBe(true);
  });

  it('toasts once per stall and again after progress resumed; success restarts', async () => {
    transport.answers.set('plugin:updater|download_and_install', { defer: true });
    transport.answers.set('plugin:process|restart', { error: 'restart refused' });
    const running = update.installDesktopUpdate();
    await flush();
    const [call] = transport.callsOf('plugin:updater|download_and_install');
    progress(call!.args.progressId, 'Started', {});
    const stallToasts = () => toasts().filter((t) => t === '更新下载暂时没有进度，将继续等待网络恢复').length;
    for (let i = 0; i < 12; i++) {
      now += 5_000;
      await vi.advanceTimersByTimeAsync(5_000);
    }
    expect(stallToasts()).toBe(1);
    expect(label()?.textContent).toBe('网络较慢，等待恢复');
    progress(call!.args.progressId, 'Progress', { chunkLength: 10 });
    expect(label()?.textContent).toBe('下载中');
    for (let i = 0; i < 7; i++) {
      now += 5_000;
      await vi.advanceTimersByTimeAsync(5_000);
    }
    expect(stallToasts()).toBe(2);
    progress(call!.args.progressId, 'Finished');
    expect(label()?.textContent).toBe('安装中');
    transport.reply(call!.id, { value: null });
    await vi.advanceTimersByTimeAsync(0);
    await running;
    expect(transport.callsOf('plugin:process|restart')).toHaveLength(1);
    expect(label()?.textContent).toBe('请手动重启');
    expect(toasts()).toContain('更新已安装，请手动退出并重新打开客户端');
    expect(update.isUpdateInProgress()).toBe(false);
  });

  it('a failed install clears the label; without a package the download page opens', async () => {
    transport.answers.set('plugin:updater|download_and_install', { error: 'signature verification failed' });
    await update.installDesktopUpdate();
    expect(toasts()).toEqual(['更新失败：signature verification failed']);
    expect(label()?.textContent).toBe('下载');
    expect(label()?.disabled).toBe(false);

    status.releaseState.pendingPackage = null;
    transport.answers.set('plugin:opener|open_url', { value: null });
    await update.installDesktopUpdate();
    expect(transport.callsOf('plugin:opener|open_url')[0]?.args).toEqual({ url: POLICY.download_url });
    expect(transport.callsOf('plugin:updater|download_and_install')).toHaveLength(1);
  });
});

describe('announcements', () => {
  const LIST = ['a1', 'a2', 'a3'].map((id) => ({ id, title: `<b>${id}</b>`, body: 'text', published_at: '', read_at: null }));

  it('acknowledges the unread ones; a failed one stays unread, keeps the dot and is posted at the next close', async () => {
    api.request.mockImplementation(async (path) => (path === '/api/v1/announcements' ? LIST : path.includes('a2') ? Promise.reject(new Error('HTTP 503')) : undefined));
    await announcements.loadAnnouncements();
    // Opened automatically, with escaped titles.
    expect(document.querySelectorAll('#app-dialog .announcement-item')).toHaveLength(3);
    expect(document.querySelector('#app-dialog .announcement-title')?.textContent).toBe('<b>a1</b>');
    const bell = document.getElementById('btn-notifications')!;
    expect(bell.classList.contains('has-unread')).toBe(true);
    document.getElementById('btn-dialog-close')!.click();
    await flush();
    expect(document.getElementById('app-dialog')).toBeNull();
    expect(announcementsRead()).toEqual([true, false, true]);
    expect(bell.classList.contains('has-unread')).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('[announcements] 1 read acknowledgement(s) will be retried later');

    api.request.mockClear();
    api.request.mockResolvedValue(undefined);
    await announcements.loadAnnouncements();
    announcements.showAnnouncements();
    document.getElementById('btn-dialog-close')!.click();
    await flush();
    expect(api.request.mock.calls).toEqual([['/api/v1/announcements/a2/read', { method: 'POST' }]]);
    expect(bell.classList.contains('has-unread')).toBe(false);
  });

  it('drops a load that a sign-out overtook and refuses a list that is not one', async () => {
    let answer!: (value: unknown) => void;
    api.request.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    const load = announcements.loadAnnouncements();
    await flush();
    announcements.resetAnnouncements();
    answer(LIST);
    await load;
    expect(announcements.announcementState.list).toEqual([]);
    expect(document.getElementById('app-dialog')).toBeNull();

    api.request.mockResolvedValue({ items: LIST });
    await expect(announcements.loadAnnouncements()).rejects.toThrow('INVALID_ANNOUNCEMENT_RESPONSE');
  });

  function announcementsRead(): boolean[] {
    return announcements.announcementState.list.map((entry) => entry.read_at !== null);
  }
});

// The sandbox's fake services answer from these files (testkit/contracts); the interface's own
// readers must take them whole.
describe('the shared contracts of the fake services', () => {

  it('the release policy is read field for field', () => {
    const policy = JSON.parse(releasePolicyContract);
    expect(check.toReleasePolicy(policy)).toEqual(policy);
  });

  it('the announcements pass the sanitiser whole and are shown', async () => {
    const list = JSON.parse(announcementsContract);
    api.request.mockResolvedValue(list);
    await announcements.loadAnnouncements();
    expect(announcements.announcementState.list).toEqual(list);
    expect([...document.querySelectorAll('#app-dialog .announcement-title')].map((node) => node.textContent)).toEqual(
      list.map((entry: { title: string }) => entry.title),
    );
  });
});

describe('the bell after a failed load', () => {
  it('says that loading failed, and the next opening shows what a new load found', async () => {
    api.request.mockRejectedValue(new Error('Failed to fetch'));
    await expect(announcements.loadAnnouncements()).rejects.toThrow('Failed to fetch');
    api.request.mockResolvedValue([{ id: 'n1', title: 'Notice', body: 'text', read_at: null }]);
    announcements.showAnnouncements();
    expect(document.querySelector('#app-dialog .dialog-error')?.textContent).toBe(announcements.ANNOUNCEMENTS_LOAD_FAILED_TEXT);
    expect(document.querySelector('#app-dialog')?.textContent).not.toContain('暂无公告');
    await flush();
    document.getElementById('btn-dialog-close')?.click();
    await flush();
    announcements.showAnnouncements();
    expect(document.querySelector('#app-dialog .announcement-title')?.textContent).toBe('Notice');
  });
});
