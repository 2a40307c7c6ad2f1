// Browser sign-in: a loopback callback port leased from the native side, the identity provider's
// authorisation page in the system browser, the checks on the callback, its hand-over to the
// client, the acknowledgement, and the token synchronisation that enters the session.
import { invoke, isClientReplaced, listen } from '../bridge/native_bridge';
import { KeyedSingleFlight, UrlSingleFlight } from '../core/single_flight';
import { ListenerRegistration } from '../core/timers';
import { abortableSleep, boundedRetry, codeError, listenerRetryDelay, withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { recordClientFailure, startupDebugStage } from '../shell/failures';
import { flowHooks } from '../shell/flow_hooks';
import { iconHtml } from '../shell/markup';
import { setActionHandler, shellState } from '../shell/pages';
import { showToast } from '../shell/toast';
import { runBackgroundTask } from '../shell/wrappers';
import {
  armStallRecovery,
  boundedClientRead,
  clearBrowserTokens,
  createModelSessionClient,
  RecoveringLimiter,
  keepModelSessionClient,
  pageControl,
  primaryClient,
  setNavigationHook,
  waitForPaint,
  type IdentityClient,
  type NavigationPurpose,
} from './identity_client';
import {
  authorizationMatchesSession,
  callbackMatchesSession,
  callbackPortOf,
  redirectUriFor,
} from './callback_checks';
import { appStoreResource, isIdentityProviderConfigured } from './identity_config';
import {
  cancelStartupReconciliation,
  getPrimaryAccessToken,
  isLogoutInProgress,
  primaryTokenRequest,
  tokenQueue,
  tokenState,
} from './session';
import {
  AUTH_OPERATION_STALE,
  assertSignedInSession,
  currentSessionGeneration,
  isCurrentSession,
  jwtExpiry,
  readAuthGeneration,
  registerInteractiveWork,
  sessionState,
} from './session_state';
import { enterSession, abortRunningReleaseCheck, setOAuthListenerStarter } from './startup';
import { commitModelTokenToNative } from './token_commits';
import { copyToClipboard } from '../devices/device_info';
import { requestModelToken } from '../tokens/model_token';

export const CALLBACK_PORTS = [19823, 19824, 19825] as const;
export const LISTENER_SUBSCRIBE_TIMEOUT_MS = 3_000;
export const FRONTEND_GENERATION_TIMEOUT_MS = 2_000;
export const LISTENER_START_TIMEOUT_MS = 5_000;
export const LISTENER_START_STALL_MS = 30_000;
export const CANCEL_TIMEOUT_MS = 1_200;
export const SIGN_IN_PREPARATION_TIMEOUT_MS = 8_000;
export const SESSION_READ_TIMEOUT_MS = 2_000;
export const SESSION_READ_RETRY_DELAYS_MS = [150, 300] as const;
export const BROWSER_WAIT_MS = 300_000;
export const LATE_TIMER_SLACK_MS = 5_000;
export const LATE_TIMER_EXTENSION_MS = 15_000;
export const CLEANUP_ATTEMPTS = 6;
export const CLEANUP_RETRY_MS = 5_000;
export const CALLBACK_TIMEOUT_MS = 30_000;
export const CALLBACK_SETTLEMENT_MS = 90_000;
export const STARTUP_PREDECESSOR_TIMEOUT_MS = 40_000;

type Owner = number;

/** Everything the page knows about its sign-in attempts. A reload starts from scratch. */
export const signIn = {
  currentPort: null as number | null,
  attemptCounter: 0,
  leasedPorts: new Map<number, Owner>(),
  nativeLeases: new Map<number, string>(),
  verifiedSessions: new Map<number, { owner: Owner; session: string }>(),
  modelClients: new Map<number, IdentityClient>(),
  copyTarget: null as { url: string; port: number; owner: Owner } | null,
  // The target whose address the system browser could not open: the page shows it at once.
  unopenedTarget: null as { url: string; port: number; owner: Owner } | null,
  launching: false,
  callbackInProgress: false,
  nativeStart: { pending: false, counter: 0, stallDisarm: null as (() => void) | null },
  browserWait: {
    owner: null as Owner | null,
    port: null as number | null,
    deadline: 0,
    timer: null as ReturnType<typeof setTimeout> | null,
    generation: 0,
    extensionOwner: null as Owner | null,
  },
  subscription: { subscribed: false, inFlight: null as Promise<void> | null, failures: 0, retryTimer: null as ReturnType<typeof setTimeout> | null },
};

export function isSignInIdle(): boolean {
  return !signIn.launching && !signIn.callbackInProgress && !signIn.nativeStart.pending && signIn.browserWait.owner === null;
}

registerInteractiveWork('sign-in-launching', () => signIn.launching);
registerInteractiveWork('sign-in-native-start', () => signIn.nativeStart.pending);
registerInteractiveWork('sign-in-callback', () => signIn.callbackInProgress);
registerInteractiveWork('sign-in-browser-wait', () => signIn.browserWait.owner !== null || signIn.leasedPorts.size > 0);

// ---------------------------------------------------------------- sign-in session and URLs

function isLeasedBy(port: number, owner: Owner): boolean {
  return signIn.leasedPorts.get(port) === owner;
}

function isCurrentLeased(port: number | null): port is number {
  return port !== null && port === signIn.currentPort && signIn.leasedPorts.has(port);
}

// ---------------------------------------------------------------- login button and copy target

export type LoginButtonState = 'idle' | 'opening' | 'waiting' | 'confirming';

const BUTTON_TEXTS: Record<Exclude<LoginButtonState, 'idle'>, string> = {
  opening: '正在打开登录…',
  waiting: '等待浏览器登录…',
  confirming: '正在确认登录…',
};

let updateRequired: () => boolean = () => false;
/** The release policy tells whether an update is required (the idle button is disabled then). */
export function setUpdateRequiredCheck(check: () => boolean): void {
  updateRequired = check;
}

export function renderLoginButton(state: LoginButtonState): void {
  const button = document.getElementById('btn-login') as HTMLButtonElement | null;
  if (!button) return;
  if (state === 'idle') {
    button.classList.remove('loading');
    button.removeAttribute('aria-busy');
    button.disabled = updateRequired();
    button.innerHTML = `<span>企业单点登录</span> ${iconHtml('arrow_forward_ios')}`;
    return;
  }
  button.classList.add('loading');
  button.setAttribute('aria-busy', 'true');
  button.disabled = true;
  button.innerHTML = `<span class="login-button-spinner" aria-hidden="true"></span><span>${BUTTON_TEXTS[state]}</span>`;
}

function showIdleWhenIdle(): void {
  if (isSignInIdle()) renderLoginButton('idle');
}

function copyTargetValid(): boolean {
  const target = signIn.copyTarget;
  return !!target && target.port === signIn.currentPort && isLeasedBy(target.port, target.owner);
}

function renderCopyButton(): void {
  const button = document.getElementById('btn-copy-login-url') as HTMLButtonElement | null;
  if (!button) return;
  const valid = copyTargetValid();
  button.hidden = !valid;
  button.disabled = !valid;
  const address = document.getElementById('login-manual-url');
  if (!address) return;
  const unopened = valid && signIn.unopenedTarget === signIn.copyTarget ? signIn.unopenedTarget : null;
  address.hidden = !unopened;
  address.textContent = unopened ? unopened.url : '';
}

function setCopyTarget(target: typeof signIn.copyTarget): void {
  signIn.copyTarget = target;
  if (signIn.unopenedTarget !== target) signIn.unopenedTarget = null;
  renderCopyButton();
}

export async function copyLoginUrl(): Promise<void> {
  if (!copyTargetValid() || !signIn.copyTarget) {
    setCopyTarget(null);
    showToast('登录地址已过期，请重新点击企业单点登录', true);
    return;
  }
  await copyToClipboard(signIn.copyTarget.url, '登录地址');
}

// ---------------------------------------------------------------- subscription to "oauth://url"

const oauthRegistration = new ListenerRegistration();

interface CallbackDelivery {
  url?: unknown;
  deliveryId?: unknown;
}

export function ensureOAuthListener(): Promise<void> {
  const subscription = signIn.subscription;
  if (subscription.subscribed) return Promise.resolve();
  if (subscription.inFlight) return subscription.inFlight;
  const attempt = oauthRegistration
    .ensure(
      () =>
        listen<CallbackDelivery>('oauth://url', (event) => {
          const url = typeof event.payload?.url === 'string' ? event.payload.url : '';
          const deliveryId = typeof event.payload?.deliveryId === 'string' ? event.payload.deliveryId : '';
          dispatchCallback(url, deliveryId);
        }),
      LISTENER_SUBSCRIBE_TIMEOUT_MS,
      'OAUTH_LISTENER_TIMEOUT',
    )
    .then(
      () => {
        subscription.subscribed = true;
        subscription.failures = 0;
        if (subscription.retryTimer !== null) clearTimeout(subscription.retryTimer);
        subscription.retryTimer = null;
      },
      (error: unknown) => {
        subscription.failures += 1;
        recordClientFailure('oauth-event-listener', error);
        if (!subscription.subscribed && subscription.retryTimer === null) {
          subscription.retryTimer = setTimeout(() => {
            subscription.retryTimer = null;
            runBackgroundTask('oauth-listener-retry', () => ensureOAuthListener().catch(() => undefined));
          }, listenerRetryDelay(subscription.failures, 'oauth://url'));
        }
        throw error;
      },
    )
    .finally(() => {
      subscription.inFlight = null;
    });
  subscription.inFlight = attempt;
  return attempt;
}

// ---------------------------------------------------------------- native listener start and cancel

interface OAuthCallbackLease {
  port?: unknown;
  lease?: unknown;
}

const DIGITS = /^[0-9]+$/;

function clearNativeStartPending(start: number): void {
  const nativeStart = signIn.nativeStart;
  if (nativeStart.counter !== start) return;
  nativeStart.stallDisarm?.();
  nativeStart.stallDisarm = null;
  nativeStart.pending = false;
}

function validLease(answer: OAuthCallbackLease | null): { port: number; lease: string } | null {
  if (!answer || typeof answer !== 'object') return null;
  const { port, lease } = answer;
  if (typeof port !== 'number' || !Number.isSafeInteger(port) || port <= 0) return null;
  if (typeof lease !== 'string' || !DIGITS.test(lease)) return null;
  return { port, lease };
}

async function startNativeListener(): Promise<number> {
  const nativeStart = signIn.nativeStart;
  if (nativeStart.pending) throw codeError('OAUTH_LISTENER_START_PENDING');
  const generation = await withTimeout(
    invoke<unknown>('oauth_frontend_generation'),
    FRONTEND_GENERATION_TIMEOUT_MS,
    'OAUTH_FRONTEND_GENERATION_TIMEOUT',
  );
  if (typeof generation !== 'string' || !DIGITS.test(generation) || /^0+$/.test(generation)) {
    throw codeError('OAUTH_FRONTEND_GENERATION_INVALID');
  }
  nativeStart.counter += 1;
  const start = nativeStart.counter;
  nativeStart.pending = true;
  const call = invoke<OAuthCallbackLease | null>('oauth_callback_start', {
    ports: [...CALLBACK_PORTS],
    expectedFrontendGeneration: generation,
  });
  try {
    const answer = await withTimeout(call, LISTENER_START_TIMEOUT_MS, 'OAUTH_LISTENER_START_TIMEOUT');
    const lease = validLease(answer);
    if (!lease) throw codeError('OAUTH_LISTENER_LEASE_INVALID');
    signIn.nativeLeases.set(lease.port, lease.lease);
    clearNativeStartPending(start);
    return lease.port;
  } catch (error) {
    watchStalledStart(start, call);
    throw error;
  }
}

function watchStalledStart(start: number, call: Promise<OAuthCallbackLease | null>): void {
  const nativeStart = signIn.nativeStart;
  const stillPending = () => nativeStart.counter === start && nativeStart.pending;
  if (nativeStart.counter === start) {
    nativeStart.stallDisarm = armStallRecovery(LISTENER_START_STALL_MS, 'oauth-native-start-recovery', {
      category: 'oauth-native-start-stalled',
      code: 'OAUTH_LISTENER_START_STALLED',
      text: '本地登录服务长时间无响应，正在自动恢复登录界面…',
      stillHolds: stillPending,
    });
  }
  runBackgroundTask('oauth-native-start-settlement', async () => {
    try {
      const lease = validLease(await call.catch(() => null));
      if (lease) {
        try {
          await withTimeout(
            invoke('oauth_callback_cancel', { port: lease.port, lease: lease.lease }),
            CANCEL_TIMEOUT_MS,
            'OAUTH_LATE_LISTENER_CANCEL_TIMEOUT',
          );
        } catch (error) {
          const text = `late callback port ${lease.port} lease cleanup failed: ${redactText(error)}`;
          console.warn(`[oauth] ${text}`);
          recordClientFailure('oauth-late-start-cleanup', text);
        }
      }
    } finally {
      clearNativeStartPending(start);
      showIdleWhenIdle();
    }
  });
}

const cancelFlights = new KeyedSingleFlight<unknown>();

function forgetPortLocally(port: number, owner: Owner, leaseToDrop: string | undefined, dropLeaseAlways: boolean): void {
  signIn.leasedPorts.delete(port);
  signIn.modelClients.delete(port);
  if (dropLeaseAlways || signIn.nativeLeases.get(port) === leaseToDrop) signIn.nativeLeases.delete(port);
  if (signIn.verifiedSessions.get(port)?.owner === owner) signIn.verifiedSessions.delete(port);
  if (signIn.copyTarget && signIn.copyTarget.port === port && signIn.copyTarget.owner === owner) setCopyTarget(null);
  if (signIn.currentPort === port) signIn.currentPort = null;
  if (signIn.browserWait.owner === owner) endBrowserWait();
}

/** Releases a port this owner leased; retried in the background up to five times. */
export async function cancelCallbackListener(port: number, owner: Owner, tries = 0, retry = true): Promise<boolean> {
  if (!isLeasedBy(port, owner)) return true;
  const lease = signIn.nativeLeases.get(port);
  if (lease === undefined) {
    console.warn(`[oauth] callback port ${port} has no native lease`);
    return false;
  }
  try {
    await withTimeout(
      cancelFlights.run(port, lease, () => invoke('oauth_callback_cancel', { port, lease })),
      CANCEL_TIMEOUT_MS,
      'OAUTH_CANCEL_TIMEOUT',
    );
    if (isLeasedBy(port, owner)) forgetPortLocally(port, owner, lease, false);
    return true;
  } catch (error) {
    if (tries === 0) console.warn(`[oauth] callback port ${port} cleanup delayed`, redactText(error));
    if (retry && tries < 5 && isLeasedBy(port, owner)) {
      setTimeout(() => {
        runBackgroundTask('oauth-port-cleanup-retry', () => cancelCallbackListener(port, owner, tries + 1));
      }, Math.min(500 * 2 ** tries, 5_000));
    }
    return false;
  }
}

export async function cancelAllCallbackListeners(): Promise<boolean> {
  endBrowserWait();
  signIn.currentPort = null;
  setCopyTarget(null);
  const results = await Promise.all([...signIn.leasedPorts].map(([port, owner]) => cancelCallbackListener(port, owner)));
  return results.every(Boolean);
}

async function cancelPortOfUrl(url: string): Promise<boolean> {
  const port = callbackPortOf(url);
  if (port === null) return cancelAllCallbackListeners();
  const owner = signIn.leasedPorts.get(port);
  if (owner === undefined) return true;
  return cancelCallbackListener(port, owner);
}

// ---------------------------------------------------------------- navigation check and browser launch

const browserLaunches = new RecoveringLimiter(1, 'OAUTH_BROWSER_LAUNCH_STILL_PENDING', {
  category: 'oauth-browser-launch-capacity',
  text: '系统浏览器启动长时间无响应，正在自动恢复登录界面…',
});

// The launch under the limiter: a refusal of the limiter is thrown at once, the opener's answer
// comes with the promise.
function startBrowserLaunch(url: string): Promise<unknown> {
  const release = browserLaunches.acquire();
  const opening = invoke('plugin:opener|open_url', { url });
  opening.then(release, release);
  return opening;
}

async function launchBrowser(url: string): Promise<void> {
  await startBrowserLaunch(url);
}

async function navigationCheck(url: string, purpose: NavigationPurpose, redirectUri: string | undefined): Promise<void> {
  if (purpose !== 'sign-in') return launchBrowser(url);
  const port = redirectUri ? callbackPortOf(redirectUri) : null;
  if (!isCurrentLeased(port)) throw codeError('OAUTH_NAVIGATION_STALE');
  const owner = signIn.leasedPorts.get(port) as Owner;
  const client = signIn.modelClients.get(port) ?? primaryClient();
  const session = await boundedClientRead(
    () => readSignInSession(client),
    SESSION_READ_TIMEOUT_MS,
    'OAUTH_NAVIGATION_SESSION_TIMEOUT',
  );
  if (!session || !isCurrentLeased(port) || !isLeasedBy(port, owner) || !redirectUri) throw codeError('OAUTH_NAVIGATION_STALE');
  if (!authorizationMatchesSession(url, redirectUri, session)) throw codeError('OAUTH_NAVIGATION_STALE');
  signIn.verifiedSessions.set(port, { owner, session });
  const target = { url, port, owner };
  setCopyTarget(target);
  const opening = startBrowserLaunch(url);
  try {
    await opening;
  } catch (error) {
    // No browser here (a machine without a display, a broken default browser): the sign-in goes
    // on, and the person opens the address shown on the page in a browser of their own.
    if (!isLeasedBy(port, owner)) throw error;
    recordClientFailure('oauth-browser-open', redactText(error));
    signIn.unopenedTarget = target;
    renderCopyButton();
  }
}

function readSignInSession(client: IdentityClient): Promise<string | null> {
  return (client as unknown as { adapter: { storage: { getItem(key: string): Promise<string | null> } } }).adapter.storage.getItem(
    'signInSession',
  );
}

setNavigationHook(navigationCheck);

// ---------------------------------------------------------------- browser wait

function endBrowserWait(): void {
  const wait = signIn.browserWait;
  if (wait.timer !== null) clearTimeout(wait.timer);
  wait.timer = null;
  wait.owner = null;
  wait.port = null;
  wait.generation += 1;
}

function startBrowserWait(port: number, owner: Owner, durationMs: number, extensionRule = true): void {
  const wait = signIn.browserWait;
  endBrowserWait();
  if (wait.extensionOwner !== owner) wait.extensionOwner = null;
  wait.owner = owner;
  wait.port = port;
  wait.deadline = Date.now() + durationMs;
  const generation = wait.generation;
  const arm = (ms: number) => {
    wait.timer = setTimeout(() => {
      if (wait.generation !== generation || wait.owner !== owner) return;
      const now = Date.now();
      const late = now < wait.deadline || now - wait.deadline >= LATE_TIMER_SLACK_MS;
      if (extensionRule && late && wait.extensionOwner !== owner) {
        wait.extensionOwner = owner;
        console.warn('[oauth] timer discontinuity detected; allowing callback event drain');
        wait.deadline = now + LATE_TIMER_EXTENSION_MS;
        arm(LATE_TIMER_EXTENSION_MS);
        return;
      }
      wait.timer = null;
      runBackgroundTask('oauth-browser-timeout', () => handleBrowserTimeout(port, owner, 0));
    }, ms);
  };
  arm(durationMs);
}

async function handleBrowserTimeout(port: number, owner: Owner, attempt: number): Promise<void> {
  if (!isLeasedBy(port, owner)) return;
  const cancelled = await cancelCallbackListener(port, owner, 0, false);
  if (!cancelled && isLeasedBy(port, owner)) {
    if (attempt === 0) {
      const text = `callback port ${port} did not close after browser login timeout`;
      console.warn(`[oauth] ${text}`);
      recordClientFailure('oauth-cancel', text);
      showToast('登录窗口正在安全关闭，请稍候…', true);
    }
    if (attempt + 1 < CLEANUP_ATTEMPTS && isLeasedBy(port, owner)) {
      renderLoginButton('waiting');
      endBrowserWait();
      signIn.browserWait.owner = owner;
      signIn.browserWait.port = port;
      const generation = signIn.browserWait.generation;
      signIn.browserWait.timer = setTimeout(() => {
        if (signIn.browserWait.generation !== generation) return;
        signIn.browserWait.timer = null;
        runBackgroundTask('oauth-browser-cleanup-retry', () => handleBrowserTimeout(port, owner, attempt + 1));
      }, CLEANUP_RETRY_MS);
      return;
    }
    forgetPortLocally(port, owner, undefined, true);
    if (signIn.browserWait.owner === owner) endBrowserWait();
    showIdleWhenIdle();
    const text = `callback port ${port} cleanup remained unavailable after ${attempt + 1} attempts`;
    console.warn(`[oauth] ${text}`);
    recordClientFailure('oauth-cancel-exhausted', text);
    showToast('本地登录服务已重置，请再次点击登录重试', true);
    return;
  }
  if (signIn.browserWait.owner === owner) endBrowserWait();
  if (signIn.callbackInProgress) return;
  if (isSignInIdle()) {
    renderLoginButton('idle');
    showToast('浏览器登录已超时，请重新点击登录', true);
  }
}

// ---------------------------------------------------------------- sign-in start

const STAGES = [
  'ui-paint',
  'startup-session-wait',
  'listener-ready',
  'listener-cleanup',
  'callback-server-start',
  'logto-sign-in',
  'browser-attempt-timer',
  'waiting-button',
  'success-toast',
] as const;
type Stage = (typeof STAGES)[number];

export async function startBrowserSignIn(modelGrant = false, keepTokens = false): Promise<void> {
  if (modelGrant && !sessionState.signedIn) return;
  // The notice already tells the person to open the new client; this page starts nothing.
  if (isClientReplaced()) return;
  const generation = currentSessionGeneration();
  cancelStartupReconciliation();
  if (flowHooks.isUpdateInstalling()) return void showToast('客户端正在更新，请等待安装完成后再登录', true);
  if (flowHooks.isLocalLogoutRunning()) return void showToast('上一次退出仍在安全清理本机凭据，请稍候再登录', true);
  if (signIn.launching) return;
  if (signIn.nativeStart.pending) {
    renderLoginButton('opening');
    return void showToast('本地登录服务仍在初始化，请稍候…');
  }
  if (signIn.callbackInProgress) return void showToast('正在确认登录，请稍候…');
  if (signIn.browserWait.owner !== null) {
    renderLoginButton('waiting');
    return void showToast('浏览器登录仍在进行，请在已打开的页面中完成登录');
  }
  signIn.launching = true;
  let waitStarted = false;
  let stage: Stage = 'ui-paint';
  let owner: Owner | null = null;
  let port: number | null = null;
  let preparation: Promise<void> | null = null;
  try {
    renderLoginButton('opening');
    abortRunningReleaseCheck();
    await waitForPaint();
    startupDebugStage('login-click', `version=${shellState.displayVersion}`);
    let logoutRunning: boolean;
    try {
      logoutRunning = await isLogoutInProgress();
    } catch (error) {
      recordClientFailure('logout-state-probe', error);
      return void showToast('暂时无法确认本机会话清理状态，请稍后重试登录', true);
    }
    if (logoutRunning) return void showToast('上一次退出仍在安全清理本机凭据，请稍候再登录', true);
    stage = 'startup-session-wait';
    const startupSync = sessionState.startupTokenSync;
    if (startupSync) {
      showToast('正在完成启动会话检查，请稍候…');
      try {
        await withTimeout(
          startupSync.then(
            () => undefined,
            () => undefined,
          ),
          STARTUP_PREDECESSOR_TIMEOUT_MS,
          'STARTUP_TOKEN_PREDECESSOR_TIMEOUT',
        );
      } catch (error) {
        recordClientFailure('oauth-startup-predecessor', error);
        return void showToast('旧会话请求仍在安全结束，客户端将自动恢复；请稍后重试', true);
      }
    }
    if (primaryTokenRequest.has(currentSessionGeneration())) {
      return void showToast('旧登录请求仍在安全结束，客户端将自动恢复，请勿重复登录', true);
    }
    if (!isIdentityProviderConfigured()) {
      return void showToast('Logto 未配置：请在 .env 中设置 VITE_LOGTO_ENDPOINT 和 VITE_LOGTO_APP_ID', true);
    }
    try {
      stage = 'listener-ready';
      startupDebugStage('listener-ready');
      await ensureOAuthListener();
      stage = 'listener-cleanup';
      if (!(await cancelAllCallbackListeners())) {
        const stale = [...signIn.leasedPorts.keys()];
        for (const [leased, leaseOwner] of [...signIn.leasedPorts]) forgetPortLocally(leased, leaseOwner, undefined, true);
        const text = `native takeover required for stale callback ports: ${stale.length ? stale.join(',') : 'unknown'}`;
        console.warn(`[oauth] ${text}`);
        recordClientFailure('oauth-port-native-takeover', text);
      }
      stage = 'callback-server-start';
      signIn.attemptCounter += 1;
      owner = signIn.attemptCounter;
      startupDebugStage('callback-server-start');
      port = await startNativeListener();
      signIn.verifiedSessions.delete(port);
      signIn.leasedPorts.set(port, owner);
      signIn.currentPort = port;
      if (!isCurrentSession(generation)) {
        await cancelCallbackListener(port, owner);
        return;
      }
      stage = 'logto-sign-in';
      let client: IdentityClient = primaryClient();
      if (modelGrant) {
        client = createModelSessionClient();
        signIn.modelClients.set(port, client);
      }
      const redirectUri = redirectUriFor(port);
      console.info('[oauth] signIn with redirectUri:', redirectUri);
      startupDebugStage('logto-sign-in');
      preparation = Promise.resolve().then(() => client.signIn({ redirectUri, clearTokens: !keepTokens }));
      await withTimeout(preparation, SIGN_IN_PREPARATION_TIMEOUT_MS, 'OAUTH_SIGN_IN_TIMEOUT');
      stage = 'browser-attempt-timer';
      startBrowserWait(port, owner, BROWSER_WAIT_MS);
      waitStarted = true;
      stage = 'waiting-button';
      renderLoginButton('waiting');
      stage = 'success-toast';
      if (signIn.unopenedTarget && signIn.unopenedTarget.port === port) {
        showToast('浏览器未打开，请复制下方登录地址，在浏览器中打开并完成登录', true);
      } else {
        showToast(modelGrant ? '正在补充私有模型授权，网络连接不会退出；请使用当前 Zuro 账号确认' : '已打开浏览器，请完成登录');
      }
    } catch (error) {
      recordClientFailure('oauth-launch', `${stage}: ${redactText(error)}`);
      const text = errorText(error);
      if (text === 'OAUTH_SIGN_IN_TIMEOUT' && port !== null && owner !== null && isLeasedBy(port, owner)) {
        startBrowserWait(port, owner, BROWSER_WAIT_MS);
        waitStarted = true;
        renderLoginButton('waiting');
        showToast('登录组件响应较慢，正在继续等待；浏览器打开后请完成登录', true);
        watchLatePreparation(preparation, port, owner);
        return;
      }
      await cancelAllCallbackListeners();
      showToast(launchFailureText(text), true);
    }
  } finally {
    signIn.launching = false;
    if (!waitStarted) showIdleWhenIdle();
  }
}

function launchFailureText(text: string): string {
  const lower = text.toLowerCase();
  if (lower.includes('address already in use') || lower.includes('addrinuse') || text.includes('端口')) {
    return '本地登录端口被占用，请关闭其他登录窗口后重试';
  }
  if (text.includes('OAUTH_LISTENER_TIMEOUT')) return '登录组件初始化较慢，请稍后重试';
  if (text.includes('OAUTH_LISTENER_START_TIMEOUT')) return '本地登录服务启动较慢，正在安全清理；完成后可重新登录';
  if (text.includes('OAUTH_SIGN_IN_TIMEOUT')) return '登录请求准备超时，请检查网络后重试';
  return `登录失败: ${userErrorMessage(text)}`;
}

function watchLatePreparation(preparation: Promise<void> | null, port: number, owner: Owner): void {
  if (!preparation) return;
  runBackgroundTask('oauth-launch-settlement', async () => {
    try {
      await preparation;
    } catch (error) {
      if (!isLeasedBy(port, owner)) return;
      recordClientFailure('oauth-launch-late', error);
      console.warn('[oauth] delayed sign-in preparation failed');
      await cancelCallbackListener(port, owner);
      if (!signIn.leasedPorts.has(port) && isSignInIdle()) {
        renderLoginButton('idle');
        showToast('登录请求未能完成，请检查网络后重试', true);
      }
    }
  });
}

// ---------------------------------------------------------------- callback

type CheckResult = 'ours' | 'not-ours';
const callbackChecks = new UrlSingleFlight<CheckResult>();

function checkCallback(url: string): Promise<CheckResult> {
  return callbackChecks.run(url, async () => {
    const port = callbackPortOf(url);
    if (!isCurrentLeased(port)) return 'not-ours';
    const owner = signIn.leasedPorts.get(port) as Owner;
    const verified = signIn.verifiedSessions.get(port);
    if (verified && verified.owner === owner) return callbackMatchesSession(url, port, verified.session) ? 'ours' : 'not-ours';
    const client = signIn.modelClients.get(port) ?? primaryClient();
    for (let attempt = 0; attempt < 3; attempt++) {
      let failure: unknown = null;
      try {
        const session = await boundedClientRead(() => readSignInSession(client), SESSION_READ_TIMEOUT_MS, 'OAUTH_SESSION_READ_TIMEOUT');
        if (!isCurrentLeased(port) || signIn.leasedPorts.get(port) !== owner) return 'not-ours';
        if (session) {
          if (!callbackMatchesSession(url, port, session)) return 'not-ours';
          signIn.verifiedSessions.set(port, { owner, session });
          return 'ours';
        }
        failure = codeError('OAUTH_SIGN_IN_SESSION_MISSING');
      } catch (error) {
        if (!isCurrentLeased(port) || signIn.leasedPorts.get(port) !== owner) return 'not-ours';
        failure = error;
      }
      if (attempt < 2) {
        await abortableSleep(SESSION_READ_RETRY_DELAYS_MS[attempt] ?? 0);
        continue;
      }
      console.warn('[oauth] current sign-in session unavailable');
      recordClientFailure('oauth-session-read', failure);
    }
    throw codeError('OAUTH_SIGN_IN_SESSION_UNAVAILABLE');
  });
}

function acknowledge(deliveryId: string, accepted: boolean): void {
  invoke('oauth_callback_ack', { deliveryId, accepted }).catch((error: unknown) => {
    recordClientFailure('oauth-callback-ack', error);
  });
}

function dispatchCallback(url: string, deliveryId: string): void {
  runBackgroundTask('oauth-callback-dispatch', async () => {
    try {
      await handleOAuthCallback(url, deliveryId);
    } catch (error) {
      showIdleWhenIdle();
      reportCallbackFailure(error, false);
      const cleaned = await cancelPortOfUrl(url).catch(() => false);
      if (!cleaned) {
        recordClientFailure('oauth-callback-boundary-cleanup', 'callback port cleanup failed');
        console.warn('[oauth] callback boundary cleanup delayed');
      }
    }
  });
}

function reportCallbackFailure(error: unknown, late: boolean): void {
  if (errorText(error).includes(AUTH_OPERATION_STALE)) return;
  recordClientFailure(late ? 'oauth-callback-late' : 'oauth-callback', error);
  const code = error && typeof error === 'object' ? (error as { code?: unknown }).code : undefined;
  const codeText = typeof code === 'string' ? code.slice(0, 80) : '';
  console.warn(late ? '[logto] delayed callback failed' : '[logto] callback failed', codeText, redactText(error));
  const text = errorText(error);
  if (text.includes('POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE')) {
    showToast('身份认证已完成，但令牌同步超时；请检查网络后重试登录', true);
  } else if (text.includes('MODEL_SESSION_ACCOUNT_MISMATCH')) {
    showToast('模型授权账号与当前 Zuro 账号不一致，已拒绝；原网络连接未改变，请使用相同账号重试', true);
  } else {
    showToast(`登录回调失败: ${userErrorMessage(error)}`, true);
  }
}

export async function handleOAuthCallback(url: string, deliveryId: string): Promise<void> {
  const generation = currentSessionGeneration();
  const port = callbackPortOf(url);
  const owner = port !== null ? signIn.leasedPorts.get(port) : undefined;
  const modelClient = port !== null ? signIn.modelClients.get(port) : undefined;
  const after = modelClient ? () => completeModelGrant(modelClient, generation) : () => syncTokensAfterLogin(generation);
  let remaining: number | null = null;
  if (isCurrentLeased(port) && signIn.browserWait.owner === owner) {
    remaining = Math.max(0, signIn.browserWait.deadline - Date.now());
    endBrowserWait();
  }
  let result: CheckResult;
  try {
    result = await checkCallback(url);
  } catch (error) {
    acknowledge(deliveryId, false);
    throw error;
  }
  if (result === 'not-ours') {
    acknowledge(deliveryId, false);
    if (remaining !== null && port !== null && owner !== undefined && isLeasedBy(port, owner)) {
      startBrowserWait(port, owner, Math.min(BROWSER_WAIT_MS, remaining));
    }
    console.info('[oauth] stale or unowned callback ignored');
    return;
  }
  if (!isCurrentSession(generation)) {
    acknowledge(deliveryId, false);
    await cancelPortOfUrl(url);
    showIdleWhenIdle();
    console.info('[oauth] callback discarded after authentication lifecycle changed');
    return;
  }
  acknowledge(deliveryId, true);
  if (signIn.callbackInProgress) {
    console.info('[oauth] duplicate callback ignored while processing');
    return;
  }
  signIn.callbackInProgress = true;
  console.info('[oauth] callback received');
  const currentOwner = signIn.currentPort !== null ? signIn.leasedPorts.get(signIn.currentPort) : undefined;
  if (currentOwner !== undefined && signIn.browserWait.owner === currentOwner) endBrowserWait();
  renderLoginButton('confirming');
  let background = false;
  const client = modelClient ?? primaryClient();
  let handling: Promise<void> | null = null;
  try {
    await cancelPortOfUrl(url);
    logCallbackErrorParams(url);
    handling = Promise.resolve().then(() => client.handleSignInCallback(url));
    await withTimeout(handling, CALLBACK_TIMEOUT_MS, 'OAUTH_CALLBACK_TIMEOUT');
    await cancelPortOfUrl(url);
    await after();
  } catch (error) {
    await cancelPortOfUrl(url).catch(() => false);
    if (errorText(error) === 'OAUTH_CALLBACK_TIMEOUT' && handling) {
      background = true;
      recordClientFailure('oauth-callback-slow', error);
      renderLoginButton('confirming');
      showToast('公司网络响应较慢，登录仍在后台确认，请勿重复登录', true);
      settleSlowCallback(handling, after);
    } else {
      reportCallbackFailure(error, false);
    }
  } finally {
    if (!background) {
      signIn.callbackInProgress = false;
      showIdleWhenIdle();
    }
  }
}

function logCallbackErrorParams(url: string): void {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    console.warn('[oauth] callback URL could not be parsed');
    return;
  }
  const error = parsed.searchParams.get('error');
  if (error === null) return;
  console.warn(
    '[oauth] callback error params:',
    redactText(error),
    redactText(parsed.searchParams.get('error_description') ?? ''),
    parsed.searchParams.has('state') ? '[present]' : null,
  );
}

function settleSlowCallback(handling: Promise<void>, after: () => Promise<void>): void {
  runBackgroundTask('oauth-callback-settlement', async () => {
    try {
      const started = Date.now();
      try {
        await withTimeout(handling, CALLBACK_SETTLEMENT_MS, 'OAUTH_CALLBACK_STALLED');
      } catch (error) {
        if (errorText(error) !== 'OAUTH_CALLBACK_STALLED') throw error;
        const elapsed = Date.now() - started;
        if (elapsed < CALLBACK_SETTLEMENT_MS || elapsed - CALLBACK_SETTLEMENT_MS >= LATE_TIMER_SLACK_MS) {
          console.warn('[oauth] callback settlement resumed late; allowing event drain');
          await withTimeout(handling, LATE_TIMER_EXTENSION_MS, 'OAUTH_CALLBACK_STALLED');
        } else {
          throw error;
        }
      }
      await after();
    } catch (error) {
      if (errorText(error) === 'OAUTH_CALLBACK_STALLED') {
        recordClientFailure('oauth-callback-stalled', error);
        showToast('登录组件长时间无响应，正在自动恢复登录界面…', true);
        await waitForPaint();
        pageControl.reload();
        return;
      }
      reportCallbackFailure(error, true);
    } finally {
      signIn.callbackInProgress = false;
      showIdleWhenIdle();
    }
  });
}

// ---------------------------------------------------------------- after the callback

export async function syncTokensAfterLogin(generation: number): Promise<void> {
  const stale = async () => {
    if (isCurrentSession(generation)) return false;
    await clearBrowserTokens('LOGTO_STALE_CALLBACK_CLEAR_TIMEOUT');
    return true;
  };
  if (await stale()) return;
  const token = await boundedRetry(
    (n) => getPrimaryAccessToken({ syncNative: true, force: n === 1 }),
    () => isCurrentSession(generation),
    (n) => {
      console.warn(`[token] post-login synchronization attempt ${n} failed; retrying`);
      showToast('公司网络不稳定，正在重试登录令牌同步…', true);
    },
    undefined,
    onlineGeneration,
  );
  if (await stale()) return;
  if (!token) throw codeError('POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE');
  if (await stale()) return;
  runBackgroundTask('oauth-profile-debug', () => flowHooks.logDisplayClaims('callback'));
  showToast('登录成功');
  await enterSession({ forceConnect: true, expectedFrontendAuthGeneration: generation });
  if (isCurrentSession(generation)) {
    runBackgroundTask('store-token-post-login', async () => {
      const authGeneration = await readAuthGeneration();
      assertSignedInSession(generation);
      await flowHooks.requestServiceToken({
        requestId: 'store-token-post-login',
        service: 'app-store',
        audience: appStoreResource(),
        authGeneration,
      });
    });
  }
}

let onlineGeneration: () => unknown = () => 0;
/** The network lifecycle hands over its online generation (retries end early when it changes). */
export function setOnlineGenerationReader(reader: () => unknown): void {
  onlineGeneration = reader;
}

/** Completes a model grant: model token from the grant's client, committed with its model session. */
export async function completeModelGrant(client: IdentityClient, generation: number): Promise<void> {
  assertSignedInSession(generation);
  await tokenQueue.run(async () => {
    const authGeneration = await readAuthGeneration();
    assertSignedInSession(generation);
    const token = await requestModelToken(generation, client);
    assertSignedInSession(generation);
    const expiresAt = jwtExpiry(token);
    if (expiresAt === null) throw codeError('LLM_TOKEN_CLAIMS_INVALID');
    const [idToken, refreshToken] = await Promise.all([client.getIdToken(), client.getRefreshToken()]);
    await commitModelTokenToNative(token, expiresAt, authGeneration, { idToken: idToken ?? '', refreshToken: refreshToken ?? '' });
    assertSignedInSession(generation);
    keepModelSessionClient(generation, client);
    tokenState.modelAccessToken = { token, expiresAt };
    modelGrantCompleted();
  });
  assertSignedInSession(generation);
  await checkModelService();
  showToast('模型授权已恢复，原网络登录和连接保持不变');
}

let modelGrantCompleted: () => void = () => undefined;
let checkModelService: () => Promise<void> = async () => undefined;
/** The model flows plug in what follows a completed grant. */
export function setModelGrantHooks(hooks: { completed?: () => void; checkModelService?: () => Promise<void> }): void {
  if (hooks.completed) modelGrantCompleted = hooks.completed;
  if (hooks.checkModelService) checkModelService = hooks.checkModelService;
}

// ---------------------------------------------------------------- bindings

setActionHandler('login', () => startBrowserSignIn());
setActionHandler('oauth-copy-login-url', () => copyLoginUrl());
setOAuthListenerStarter(ensureOAuthListener);
