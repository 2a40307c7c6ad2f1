// The two deep-link requests the native side records: open the group's application store, and set
// up VA-vozez with the private models and MCP servers. Each is carried through sign-in and the
// tunnel connection to its action, and resumed whenever the tunnel becomes connected.
import { invoke } from '../bridge/native_bridge';
import { isWindowsShell } from '../bridge/os_info';
import { withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { userErrorMessage } from '../errors/user_messages';
import { APP_STORE_HOST } from '../config/product';
import { openExternalUrl } from '../apps/external_url';
import { appStoreResource } from '../auth/identity_config';
import { assertSignedInSession, currentSessionGeneration, readAuthGeneration, sessionState } from '../auth/session_state';
import { recordClientFailure } from '../shell/failures';
import { flowHooks } from '../shell/flow_hooks';
import { showPage } from '../shell/pages';
import { showToast } from '../shell/toast';
import { requestServiceToken } from '../tokens/service_token';

export const APP_STORE_URL = `http://${APP_STORE_HOST}/`;
export const TAKE_PENDING_TIMEOUT_MS = 5_000;
export const SETUP_RETRY_DELAY_MS = 2_000;
export const SETUP_MAX_FAILURES = 8;

export const deepLinkState = {
  storePending: false,
  storeFlow: null as Promise<void> | null,
  setupPending: false,
  setupFlow: null as Promise<void> | null,
  setupFailures: 0,
  ready: false,
};

let startSignIn: (keepTokens: boolean) => Promise<void> = async () => undefined;
/** The browser sign-in plugs in its start. */
export function setDeepLinkSignInStarter(start: (keepTokens: boolean) => Promise<void>): void {
  startSignIn = start;
}

async function isConnected(): Promise<boolean> {
  return (await flowHooks.readVpnState())?.status === 'Connected';
}

// ---------------------------------------------------------------- store

export async function takeStoreLaunch(): Promise<void> {
  if (await withTimeout(invoke<boolean>('take_pending_store_launch'), TAKE_PENDING_TIMEOUT_MS, 'TAKE_PENDING_STORE_LAUNCH_TIMEOUT')) {
    deepLinkState.storePending = true;
  }
  startStoreFlow();
}

export function startStoreFlow(): void {
  if (!deepLinkState.ready || deepLinkState.storeFlow) return;
  const flow = storeFlow()
    .catch((error: unknown) => {
      recordClientFailure('store-launch-flow', error);
      showToast(`暂时无法进入应用商店: ${userErrorMessage(error)}`, true);
    })
    .finally(() => {
      deepLinkState.storeFlow = null;
    });
  deepLinkState.storeFlow = flow;
}

async function storeFlow(): Promise<void> {
  if (!deepLinkState.storePending) return;
  if (!sessionState.signedIn) {
    showPage('login');
    showToast('进入应用商店前，请先完成集团账号登录');
    await startSignIn(false);
    return;
  }
  showPage('home');
  // The bootstrap runs only when the store could not be tried yet; a failed opening was told already.
  if ((await tryStoreLaunch()) !== 'not-ready') return;
  showToast('正在连接集团安全网络，连接完成后将自动打开应用商店…');
  await flowHooks.runBootstrap({ forceConnect: true });
  await resumeStoreLaunch();
}

type Attempt = 'done' | 'failed' | 'not-ready';

async function tryStoreLaunch(): Promise<Attempt> {
  if (!deepLinkState.storePending || !sessionState.signedIn || !(await isConnected())) return 'not-ready';
  if (!deepLinkState.storePending) return 'not-ready';
  deepLinkState.storePending = false;
  showToast('安全连接已就绪，正在打开应用商店…');
  try {
    await openExternalUrl(APP_STORE_URL);
    return 'done';
  } catch (error) {
    deepLinkState.storePending = true;
    recordClientFailure('store-launch', error);
    showToast(`应用商店打开失败: ${userErrorMessage(error)}`, true);
    return 'failed';
  }
}

/** Opens the store now when it is wanted, the user is signed in and the tunnel is connected. */
export async function resumeStoreLaunch(): Promise<boolean> {
  return (await tryStoreLaunch()) === 'done';
}

// ---------------------------------------------------------------- VA-vozez set-up

export async function takeHarnessSetup(): Promise<void> {
  if (await withTimeout(invoke<boolean>('take_pending_harness_setup'), TAKE_PENDING_TIMEOUT_MS, 'TAKE_PENDING_HARNESS_SETUP_TIMEOUT')) {
    deepLinkState.setupPending = true;
    deepLinkState.setupFailures = 0;
  }
  startSetupFlow();
}

export function startSetupFlow(): void {
  if (!deepLinkState.ready || deepLinkState.setupFlow) return;
  const flow = setupFlow()
    .catch((error: unknown) => {
      recordClientFailure('harness-auto-setup-flow', error);
      showToast(`暂时无法配置 VA-vozez: ${userErrorMessage(error)}`, true);
    })
    .finally(() => {
      deepLinkState.setupFlow = null;
    });
  deepLinkState.setupFlow = flow;
}

async function setupFlow(): Promise<void> {
  if (!deepLinkState.setupPending) return;
  if (!sessionState.signedIn) {
    showPage('login');
    showToast('请完成集团账号登录，登录后将自动配置 VA-vozez');
    await startSignIn(false);
    return;
  }
  if (await isWindowsShell()) {
    const generation = currentSessionGeneration();
    const authGeneration = await readAuthGeneration();
    assertSignedInSession(generation);
    try {
      await requestServiceToken({
        requestId: 'harness-setup-store-authorization',
        service: 'app-store',
        audience: appStoreResource(),
        authGeneration,
      });
      assertSignedInSession(generation);
    } catch (error) {
      const code = errorText(error);
      if (code !== 'LINK_NOT_LOGGED_IN' && code !== 'LINK_REAUTH_REQUIRED') throw error;
      assertSignedInSession(generation);
      showPage('login');
      showToast('请在浏览器中重新授权商店，无需退出 Zuro');
      await startSignIn(true);
      return;
    }
  }
  showPage('home');
  // The bootstrap runs only when the set-up could not be tried yet; a failed one retries on its own.
  if ((await trySetup()) !== 'not-ready') return;
  showToast('正在连接集团安全网络，连接完成后将自动配置 VA-vozez…');
  await flowHooks.runBootstrap({ forceConnect: true });
  await resumeToolSetup();
}

/** Runs the VA-vozez set-up now when it is wanted, the user is signed in and the tunnel is connected. */
export async function resumeToolSetup(): Promise<boolean> {
  return (await trySetup()) === 'done';
}

async function trySetup(): Promise<Attempt> {
  if (!deepLinkState.setupPending || !sessionState.signedIn || !(await isConnected())) return 'not-ready';
  if (!deepLinkState.setupPending) return 'not-ready';
  deepLinkState.setupPending = false;
  showToast('安全连接已就绪，正在为 VA-vozez 配置私有模型与 MCP…');
  try {
    const result = await flowHooks.configureCvBuddy();
    flowHooks.setCvBuddyBackups(result?.backup_paths ?? null);
    const line = document.getElementById('llm-dsh-result');
    if (line) line.textContent = result?.changed ? '已为 VA-vozez 自动完成私有模型与 MCP 配置' : 'VA-vozez 配置已是最新';
    deepLinkState.setupFailures = 0;
    showToast(result?.changed ? 'VA-vozez 私有模型与 MCP 已配置完成' : 'VA-vozez 已是最新配置');
    return 'done';
  } catch (error) {
    deepLinkState.setupPending = true;
    deepLinkState.setupFailures += 1;
    recordClientFailure('harness-auto-setup', error);
    if (deepLinkState.setupFailures < SETUP_MAX_FAILURES) {
      setTimeout(startSetupFlow, SETUP_RETRY_DELAY_MS);
    } else {
      showToast(`VA-vozez 自动配置暂未完成: ${userErrorMessage(error)}`, true);
    }
    return 'failed';
  }
}

/** Start-up has finished: the flows may run; both requests are taken once. */
export function markInterfaceReady(): void {
  deepLinkState.ready = true;
}
