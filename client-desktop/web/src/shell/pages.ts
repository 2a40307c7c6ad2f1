// Navigation, page load tasks and the bindings of the template's controls.
import { BUILD_VERSION } from '../config/product';
import { pageTemplate } from './template';
import { runBackgroundTask, runUserAction } from './wrappers';

export const PAGE_IDS = ['login', 'home', 'apps', 'profile', 'settings', 'llm', 'devices'] as const;
export type PageId = (typeof PAGE_IDS)[number];
export const navigationPages: readonly string[] = ['home', 'apps', 'profile'];

const PAGE_LOAD_TASKS: Readonly<Record<string, string>> = {
  apps: 'apps-page-load',
  home: 'home-shortcuts-load',
  profile: 'profile-page-load',
  llm: 'llm-page-load',
};

export type Operation = () => Promise<unknown> | unknown;

/**
 * The feature flows plug in here: page loads by page id, user actions by action name, and the
 * handlers that run without a wrapper by their own name. Unset hooks do nothing.
 */
const pageLoaders = new Map<string, Operation>();
const actionHandlers = new Map<string, Operation>();
const directHandlers = new Map<string, (event: Event) => unknown>();

export function setPageLoader(pageId: string, load: Operation): void {
  pageLoaders.set(pageId, load);
}

export function setActionHandler(actionName: string, operation: Operation): void {
  actionHandlers.set(actionName, operation);
}

export function setDirectHandler(name: string, handler: (event: Event) => unknown): void {
  directHandlers.set(name, handler);
}

export function pageLoader(pageId: string): Operation | undefined {
  return pageLoaders.get(pageId);
}

export function actionHandler(actionName: string): Operation | undefined {
  return actionHandlers.get(actionName);
}

export function directHandler(name: string): ((event: Event) => unknown) | undefined {
  return directHandlers.get(name);
}

/** Flow modules a page needs: each showing of the page loads them in the background (once loaded, that costs nothing). */
const pageFlowLoaders = new Map<string, Operation[]>();

export function addPageFlowLoader(pageId: string, load: Operation): void {
  pageFlowLoaders.set(pageId, [...(pageFlowLoaders.get(pageId) ?? []), load]);
}

export const shellState = {
  settingsReturnPage: 'profile' as string,
  displayVersion: BUILD_VERSION,
};

export function setDisplayVersion(version: string): void {
  shellState.displayVersion = version;
  const element = document.getElementById('login-display-version');
  if (element) element.textContent = version;
}

export function showPage(pageId: string): void {
  document.querySelectorAll('.page').forEach((page) => page.classList.remove('active'));
  document.getElementById(`page-${pageId}`)?.classList.add('active');
  document.getElementById('bottom-nav')?.classList.toggle('hidden', !navigationPages.includes(pageId));
  document.querySelectorAll<HTMLElement>('.nav-item').forEach((item) => {
    item.classList.toggle('active', item.dataset.page === pageId);
  });
  for (const load of pageFlowLoaders.get(pageId) ?? []) runBackgroundTask(`${pageId}-page-flows`, load);
  const taskName = PAGE_LOAD_TASKS[pageId];
  if (!taskName) return;
  const load = pageLoaders.get(pageId);
  if (load) runBackgroundTask(taskName, load);
}

export function currentPageId(): string {
  const active = document.querySelector('.page.active');
  const id = active?.id.replace(/^page-/, '') ?? '';
  return id || 'login';
}

export function openSettingsPage(): Promise<unknown> | unknown {
  shellState.settingsReturnPage = currentPageId();
  showPage('settings');
  return actionHandlers.get('settings-form-load')?.();
}

function userAction(actionName: string): (event: Event) => void {
  return () => runUserAction(actionName, () => actionHandlers.get(actionName)?.());
}

function direct(name: string, fallback?: (event: Event) => unknown): (event: Event) => void {
  return (event) => {
    const handler = directHandlers.get(name) ?? fallback;
    handler?.(event);
  };
}

function on(id: string, handler: (event: Event) => void): void {
  document.getElementById(id)?.addEventListener('click', handler);
}

const USER_ACTIONS: ReadonlyArray<readonly [string, string]> = [
  ['btn-login', 'login'],
  ['btn-copy-login-url', 'oauth-copy-login-url'],
  ['btn-open-support-login', 'support'],
  ['btn-install', 'helper-install'],
  ['btn-hub-connect', 'connection-toggle'],
  ['btn-logout', 'logout'],
  ['btn-save-settings', 'settings-save'],
  ['btn-reinstall-helper', 'helper-reset'],
  ['btn-llm-verify', 'llm-verify'],
  ['btn-llm-authorize', 'model-authorize'],
  ['btn-llm-copy-login', 'model-copy-login'],
  ['btn-llm-configure-opencode', 'llm-configure-opencode'],
  ['btn-llm-rollback-opencode', 'llm-rollback-opencode'],
  ['btn-llm-configure-workbuddy', 'llm-configure-workbuddy'],
  ['btn-llm-rollback-workbuddy', 'llm-rollback-workbuddy'],
  ['btn-llm-configure-dsh', 'llm-configure-dsh'],
  ['btn-llm-rollback-dsh', 'llm-rollback-dsh'],
  ['btn-mcp-configure-workbuddy', 'mcp-configure-workbuddy'],
  ['btn-mcp-rollback-workbuddy', 'mcp-rollback-workbuddy'],
  ['btn-marketplace-configure-workbuddy', 'marketplace-configure-workbuddy'],
  ['btn-copy-llm-url', 'llm-copy-url'],
  ['btn-copy-llm-key', 'llm-copy-key'],
  ['btn-copy-mcp-json', 'mcp-copy-json'],
  ['btn-copy-workbuddy-marketplace-url', 'marketplace-copy-url'],
];

export function bindPageEvents(): void {
  for (const [id, actionName] of USER_ACTIONS) on(id, userAction(actionName));
  document.querySelectorAll('.env-switch-trigger').forEach((trigger) => {
    trigger.addEventListener('click', direct('env-switch-click'));
  });
  on('btn-notifications', direct('notifications'));
  on('btn-view-all-apps', () => showPage('apps'));
  on('btn-profile-devices', (event) => {
    showPage('devices');
    directHandlers.get('device-list')?.(event);
  });
  on('btn-profile-settings', () => runUserAction('settings-open', openSettingsPage));
  on('btn-profile-llm', () => showPage('llm'));
  on('btn-profile-about', direct('about'));
  on('btn-settings-back', () => showPage(shellState.settingsReturnPage));
  on('btn-devices-back', () => showPage('profile'));
  on('btn-llm-back', () => showPage('profile'));
  on('home-model-status', () => {
    showPage('llm');
    const modelPage = actionHandlers.get('model-page');
    if (modelPage) runBackgroundTask('model-page', modelPage);
  });
  document.querySelectorAll<HTMLElement>('.nav-item').forEach((item) => {
    item.addEventListener('click', () => showPage(item.dataset.page ?? ''));
  });
  document.querySelector('.apps-search-input')?.addEventListener('input', direct('apps-search'));
}

export function renderPages(): void {
  const app = document.getElementById('app');
  if (!app) return;
  app.innerHTML = pageTemplate(shellState.displayVersion);
  bindPageEvents();
}
