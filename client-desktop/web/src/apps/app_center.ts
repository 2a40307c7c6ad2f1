// The application centre: the catalogue of the signed-in user's enterprise applications as cards
// with a category bar and a search, the two home shortcuts, and the launch of an application
// (tunnel first, then its address, its fallback address when that one fails).
import { invoke } from '../bridge/native_bridge';
import { ExclusiveRunner } from '../core/gates';
import { GenerationSingleFlight } from '../core/single_flight';
import { codeError, withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { isStaleAuthError } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { sanitizeServiceEntries, type ServiceEntry } from '../http/sanitize';
import { getPrimaryAccessToken } from '../auth/session';
import { assertSignedInSession, currentSessionGeneration, isAuthExpiredError, isSignedInSession } from '../auth/session_state';
import { flowHooks, onSessionReset } from '../shell/flow_hooks';
import { escapeHtml, iconHtml } from '../shell/markup';
import { setDirectHandler, setPageLoader } from '../shell/pages';
import { showToast } from '../shell/toast';
import { isConnectCancelled, runUserAction } from '../shell/wrappers';
import { acceptedUrl, openExternalUrl } from './external_url';

export const APP_CATALOG_TIMEOUT_MS = 45_000;

export interface AppCard {
  id: string;
  name: string;
  icon: string;
  iconClass: string;
  actionUrl: string;
  fallbackUrl: string;
  description: string;
  tags: string[];
  authorized: boolean;
}

const COLOUR_CLASSES = ['bg-blue', 'bg-purple', 'bg-teal', 'bg-red', 'bg-amber'] as const;
const ICONS: Readonly<Record<string, readonly [string, string]>> = {
  ai: ['psychology', 'bg-blue'],
  knowledge: ['menu_book', 'bg-purple'],
  docs: ['menu_book', 'bg-purple'],
  community: ['forum', 'bg-teal'],
  security: ['security', 'bg-red'],
  finance: ['insert_chart', 'bg-amber'],
};

export function toAppCard(entry: ServiceEntry, position: number): AppCard {
  const known = entry.icon_key !== null ? ICONS[entry.icon_key] : undefined;
  const [icon, iconClass] = known ?? ['apps', COLOUR_CLASSES[position % COLOUR_CLASSES.length] as string];
  const actionUrl = acceptedUrl(entry.action_url);
  const fallbackUrl = acceptedUrl(entry.fallback_url);
  const description = (entry.description ?? actionUrl).trim() || '管理员尚未配置应用说明';
  return {
    id: entry.id,
    name: entry.name,
    icon,
    iconClass,
    actionUrl,
    fallbackUrl,
    description,
    tags: entry.tags.filter((tag) => tag !== ''),
    authorized: entry.authorized,
  };
}

export interface CardStatus {
  text: string;
  className: string;
  symbol: string;
}

export function cardStatus(card: AppCard): CardStatus {
  if (!card.authorized) return { text: '未授权', className: 'status-blue', symbol: 'lock' };
  if (card.actionUrl) return { text: '原生应用', className: 'status-green', symbol: 'apps' };
  if (card.fallbackUrl) return { text: '介绍页面', className: 'status-purple', symbol: 'info' };
  return { text: '暂未配置', className: 'status-red', symbol: 'error' };
}

export function isLaunchable(card: AppCard): boolean {
  return card.authorized && (card.actionUrl !== '' || card.fallbackUrl !== '');
}

// ---------------------------------------------------------------- the catalogue

const catalogLoads = new GenerationSingleFlight<AppCard[]>(APP_CATALOG_TIMEOUT_MS);

export const appCenter = {
  cards: null as AppCard[] | null,
  category: 'all',
};

onSessionReset(() => {
  appCenter.cards = null;
});

async function listServices(generation: number): Promise<unknown> {
  await getPrimaryAccessToken({ syncNative: true });
  assertSignedInSession(generation);
  try {
    return await invoke('ziti_list_services');
  } catch (first) {
    assertSignedInSession(generation);
    if (!isAuthExpiredError(first)) throw first;
    const token = await getPrimaryAccessToken({ syncNative: true, force: true });
    assertSignedInSession(generation);
    if (!token) throw first;
    return invoke('ziti_list_services');
  }
}

/** The application cards of the current session; one load per session generation at a time. */
export function loadAppCatalog(): Promise<AppCard[]> {
  const generation = currentSessionGeneration();
  try {
    assertSignedInSession(generation);
  } catch (error) {
    return Promise.reject(error);
  }
  const load = catalogLoads.run(generation, async () => {
    const answer = await listServices(generation);
    assertSignedInSession(generation);
    const entries = sanitizeServiceEntries(answer);
    if (entries === null) throw codeError('INVALID_APP_CATALOG_RESPONSE');
    return entries.map(toAppCard);
  });
  return withTimeout(load, APP_CATALOG_TIMEOUT_MS, 'APP_CATALOG_TIMEOUT').then((cards) => {
    assertSignedInSession(generation);
    return cards;
  });
}

// ---------------------------------------------------------------- applications page

function notice(symbol: string, title: string, text: string): string {
  return `<div class="empty-state apps-empty">${iconHtml(symbol)}<p class="apps-empty-title">${escapeHtml(title)}</p><p class="apps-empty-text">${escapeHtml(text)}</p></div>`;
}

export function categoriesOf(cards: readonly AppCard[]): string[] {
  const tags = new Set<string>();
  for (const card of cards) for (const tag of card.tags) tags.add(tag);
  return ['all', ...[...tags].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))];
}

function renderCategories(cards: readonly AppCard[]): void {
  const bar = document.getElementById('apps-categories');
  if (!bar) return;
  const categories = categoriesOf(cards);
  if (!categories.includes(appCenter.category)) appCenter.category = 'all';
  bar.innerHTML = categories
    .map((category) => {
      const active = category === appCenter.category ? ' active' : '';
      const label = category === 'all' ? '全部应用' : category;
      return `<button class="apps-category-btn${active}" data-cat="${escapeHtml(category)}" type="button">${escapeHtml(label)}</button>`;
    })
    .join('');
  bar.querySelectorAll<HTMLButtonElement>('.apps-category-btn').forEach((button) => {
    button.addEventListener('click', () => {
      appCenter.category = button.dataset.cat ?? 'all';
      bar.querySelectorAll('.apps-category-btn').forEach((other) => other.classList.toggle('active', other === button));
      renderGrid();
    });
  });
}

function searchText(): string {
  const input = document.querySelector<HTMLInputElement>('.apps-search-input');
  return (input?.value ?? '').trim().toLowerCase();
}

export function filterCards(cards: readonly AppCard[], category: string, search: string): AppCard[] {
  return cards.filter(
    (card) =>
      (category === 'all' || card.tags.includes(category)) &&
      (search === '' || card.name.toLowerCase().includes(search) || card.description.toLowerCase().includes(search)),
  );
}

function cardHtml(card: AppCard): string {
  const status = cardStatus(card);
  let button: string;
  if (isLaunchable(card)) {
    const label = card.actionUrl ? '打开' : '查看';
    button = `<button class="app-card-btn" data-app-id="${escapeHtml(card.id)}" type="button">${label}${iconHtml('arrow_forward')}</button>`;
  } else {
    button = `<button class="app-card-btn" type="button" disabled>${card.authorized ? '暂不可用' : '无权限'}</button>`;
  }
  return `<div class="app-card">
  <div class="app-card-header"><span class="app-card-icon ${card.iconClass}">${iconHtml(card.icon)}</span><span class="app-card-badge">${escapeHtml(card.tags[0] ?? '企业应用')}</span></div>
  <p class="app-card-name">${escapeHtml(card.name)}</p>
  <p class="app-card-desc">${escapeHtml(card.description)}</p>
  <div class="app-card-footer"><span class="app-card-status ${status.className}">${iconHtml(status.symbol)}${escapeHtml(status.text)}</span>${button}</div>
</div>`;
}

function renderGrid(): void {
  const grid = document.getElementById('apps-grid');
  if (!grid) return;
  const cards = appCenter.cards ?? [];
  if (cards.length === 0) {
    grid.innerHTML = notice('inbox', '暂无可访问的应用', '请确认已登录并具备应用授权，或联系管理员开通。');
    return;
  }
  const passing = filterCards(cards, appCenter.category, searchText());
  if (passing.length === 0) {
    grid.innerHTML = notice('search_off', '没有匹配的应用', '请调整搜索关键词或分类筛选。');
    return;
  }
  grid.innerHTML = passing.map(cardHtml).join('');
  grid.querySelectorAll<HTMLButtonElement>('.app-card-btn[data-app-id]').forEach((button) => {
    button.addEventListener('click', () => {
      const card = appCenter.cards?.find((entry) => entry.id === button.dataset.appId);
      if (card) runUserAction('app-launch', () => launchApp(card, button));
    });
  });
}

export async function loadAppsPage(): Promise<void> {
  const generation = currentSessionGeneration();
  if (!isSignedInSession(generation)) return;
  try {
    const cards = await loadAppCatalog();
    appCenter.cards = cards;
    renderCategories(cards);
    renderGrid();
  } catch (error) {
    if (isStaleAuthError(error)) return;
    appCenter.cards = null;
    const grid = document.getElementById('apps-grid');
    if (grid) grid.innerHTML = notice('error_outline', '无法加载应用列表', userErrorMessage(error));
  }
}

// ---------------------------------------------------------------- home shortcuts

export async function loadHomeShortcuts(): Promise<void> {
  const generation = currentSessionGeneration();
  if (!isSignedInSession(generation)) return;
  const grid = document.getElementById('home-shortcuts-grid');
  try {
    if (!appCenter.cards) appCenter.cards = await loadAppCatalog();
    if (!grid) return;
    const shortcuts = appCenter.cards.filter((card) => card.authorized).slice(0, 2);
    if (shortcuts.length === 0) {
      grid.innerHTML = '<p class="home-shortcut-empty">暂无可访问的应用</p>';
      return;
    }
    grid.innerHTML = shortcuts
      .map(
        (card) =>
          `<button class="home-shortcut" data-app-id="${escapeHtml(card.id)}" type="button"><span class="app-card-icon ${card.iconClass}">${iconHtml(card.icon)}</span><span class="home-shortcut-name">${escapeHtml(card.name)}</span><span class="home-shortcut-tag">${escapeHtml(card.tags[0] ?? '企业应用')}</span></button>`,
      )
      .join('');
    grid.querySelectorAll<HTMLButtonElement>('.home-shortcut').forEach((button) => {
      button.addEventListener('click', () => {
        const card = shortcuts.find((entry) => entry.id === button.dataset.appId);
        if (card) runUserAction('app-launch', () => launchApp(card));
      });
    });
  } catch (error) {
    if (isStaleAuthError(error) || !grid) return;
    grid.innerHTML = '<button class="home-shortcut-retry" type="button">应用加载失败，点击重试</button>';
    grid.querySelector('.home-shortcut-retry')?.addEventListener('click', () => {
      runUserAction('home-shortcuts-retry', () => {
        appCenter.cards = null;
        return loadHomeShortcuts();
      });
    });
  }
}

// ---------------------------------------------------------------- launch

const launchGate = new ExclusiveRunner();

async function openCardAddress(card: AppCard): Promise<void> {
  if (!card.actionUrl) return openExternalUrl(card.fallbackUrl);
  try {
    await openExternalUrl(card.actionUrl);
  } catch (error) {
    const fallback = card.fallbackUrl;
    if (!fallback || fallback === card.actionUrl || errorText(error) === 'EXTERNAL_URL_OPEN_TIMEOUT') throw error;
    await openExternalUrl(fallback);
  }
}

export async function launchApp(card: AppCard, button?: HTMLButtonElement): Promise<void> {
  const generation = currentSessionGeneration();
  if (!isSignedInSession(generation)) return;
  if (!card.authorized) return void showToast('当前账号没有此应用权限', true);
  if (!card.actionUrl && !card.fallbackUrl) return void showToast('该应用尚未配置打开方式', true);
  const former = button ? { html: button.innerHTML, disabled: button.disabled } : null;
  try {
    await launchGate.run(async () => {
      if (button) {
        button.disabled = true;
        button.textContent = '启动中…';
      }
      try {
        await flowHooks.connectWithRetry({ preserveIntentOnFailure: true });
        assertSignedInSession(generation);
        await openCardAddress(card);
      } finally {
        if (button && former) {
          button.disabled = former.disabled;
          button.innerHTML = former.html;
        }
      }
    }, 'APP_LAUNCH_IN_PROGRESS');
  } catch (error) {
    if (isStaleAuthError(error) || isConnectCancelled(error)) return;
    const code = errorText(error);
    if (code === 'APP_LAUNCH_IN_PROGRESS') return void showToast('已有应用正在启动，请稍候', true);
    if (code === 'EXTERNAL_URL_OPEN_IN_PROGRESS') return void showToast('系统仍在处理上一次打开请求，请稍候', true);
    showToast(`打开失败：${userErrorMessage(error)}`, true);
  }
}

setPageLoader('apps', loadAppsPage);
setPageLoader('home', loadHomeShortcuts);
setDirectHandler('apps-search', () => renderGrid());
