// The identity-provider client of the page: the primary client (tokens in the native primary login
// record on Windows, access tokens in memory), model-session clients, bounded reads into them,
// the paint wait and the hard recovery.
import {
  BaseClient,
  createRequester,
  generateCodeChallenge,
  generateCodeVerifier,
  generateState,
  type LogtoConfig,
} from '@logto/browser';
import { invoke } from '../bridge/native_bridge';
import { CapacityLimiter } from '../core/gates';
import { GenerationSingleFlight } from '../core/single_flight';
import { codeError, withTimeout } from '../core/timeouts';
import { redactText } from '../errors/redact';
import { recordClientFailure } from '../shell/failures';
import { showToast } from '../shell/toast';
import { runBackgroundTask } from '../shell/wrappers';
import {
  distinctResources,
  identityProviderConfig,
  modelGatewayResource,
  MODEL_SESSION_SCOPES,
  type IdentityProviderConfig,
} from './identity_config';
import {
  AUTH_OPERATION_STALE,
  assertSignedInSession,
  currentSessionGeneration,
  isCurrentSession,
  readAuthGeneration,
} from './session_state';
import {
  BrowserTokenStorage,
  MemoryTokenStorage,
  PrimaryLoginStorageAdapter,
  type ClientStorage,
  type NativeLoginCall,
  type PrimaryLoginRequest,
} from './token_storage';

export type IdentityClient = BaseClient;
export type NavigationPurpose = 'sign-in' | 'sign-out' | 'post-sign-in';
export type NavigationHook = (url: string, purpose: NavigationPurpose, redirectUri: string | undefined) => Promise<void>;

export const CLIENT_READ_TIMEOUT_MS = 4_000;
export const REFRESH_TOKEN_WRITE_TIMEOUT_MS = 10_000;
export const BROWSER_TOKEN_CLEAR_TIMEOUT_MS = 4_000;
export const MODEL_SESSION_READ_TIMEOUT_MS = 5_000;
export const CLIENT_STORAGE_READ_CAPACITY = 2;
export const PAINT_WAIT_MS = 100;

let navigationHook: NavigationHook = async () => {
  throw new Error('OAUTH_NAVIGATION_STALE');
};

/** The browser sign-in answers the client's navigations (its navigation check). */
export function setNavigationHook(hook: NavigationHook): void {
  navigationHook = hook;
}

/** Reloads the document; replaced in tests. */
export const pageControl = {
  reload: () => window.location.reload(),
};

function clientConfig(config: IdentityProviderConfig, resources: string[], scopes: readonly string[]): LogtoConfig {
  const result: LogtoConfig = { endpoint: config.endpoint, appId: config.appId, scopes: [...scopes] };
  if (resources.length > 0) result.resources = resources;
  return result;
}

function makeClient(config: LogtoConfig, storage: ClientStorage): IdentityClient {
  return new BaseClient(config, {
    // The web view's fetch, looked up afresh for every request.
    requester: createRequester((...args: Parameters<typeof fetch>) => fetch(...args)),
    navigate: (url, parameters) => navigationHook(url, parameters.for, parameters.redirectUri),
    storage: storage as never,
    generateCodeChallenge,
    generateCodeVerifier,
    generateState,
  });
}

/** The `primary_login_storage` call bound to the session generation of the moment. */
export function captureNativeLoginCall(): NativeLoginCall {
  const generation = currentSessionGeneration();
  return async (request: PrimaryLoginRequest) => {
    const expectedAuthGeneration = await readAuthGeneration();
    if (!isCurrentSession(generation)) throw codeError(AUTH_OPERATION_STALE);
    const answer = await invoke('primary_login_storage', { request, expectedAuthGeneration });
    if (!isCurrentSession(generation)) throw codeError(AUTH_OPERATION_STALE);
    return answer;
  };
}

let primary: { client: IdentityClient; storage: ClientStorage } | null = null;
let windowsStorage = true;

/** Whether the primary client keeps its tokens natively (Windows) or in its default storage. */
export function setNativeTokenStorage(enabled: boolean): void {
  windowsStorage = enabled;
}

function createPrimary(): { client: IdentityClient; storage: ClientStorage } {
  const config = identityProviderConfig;
  const legacy = new BrowserTokenStorage(config.appId);
  // An access-token cache that an older build kept in local storage is dropped: it stays in memory now.
  legacy.removeItem('accessToken').catch(() => undefined);
  const storage: ClientStorage = windowsStorage
    ? new PrimaryLoginStorageAdapter(legacy, captureNativeLoginCall)
    : legacy;
  const resources = distinctResources(config.resourceIndicators);
  return { client: makeClient(clientConfig(config, resources, config.scopes), storage), storage };
}

/** The page's primary client, created on first use. */
export function primaryClient(): IdentityClient {
  if (!primary) primary = createPrimary();
  return primary.client;
}

/** Forgets the primary client (tests). */
export function resetPrimaryClientForTests(): void {
  primary = null;
}

/** A model-session client: model gateway resource only, tokens in memory. */
export function createModelSessionClient(): IdentityClient {
  const config = identityProviderConfig;
  const resources = distinctResources([modelGatewayResource(config)]);
  return makeClient(clientConfig(config, resources, MODEL_SESSION_SCOPES), new MemoryTokenStorage());
}

/** Resolves after two animation frames or after 100 ms, whichever comes first. */
export function waitForPaint(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, PAINT_WAIT_MS);
    const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : null;
    if (!frame) return;
    frame(() =>
      frame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

export interface HardRecoverySite {
  category: string;
  text: string;
  /** Recorded as the failure's text; the category alone when absent. */
  code?: unknown;
  /** Checked after the paint: the page reloads only while it holds. */
  stillHolds: () => boolean;
}

/** Self-repair of the page after a call stayed unsettled: record, tell, reload. Never settles. */
export function hardRecovery(site: HardRecoverySite): Promise<never> {
  recordClientFailure(site.category, site.code ?? site.category);
  showToast(site.text, true);
  void waitForPaint().then(() => {
    if (site.stillHolds()) pageControl.reload();
  });
  return new Promise<never>(() => undefined);
}

/**
 * Arms a watchdog: after `ms`, while the stalled call still holds, record, tell and reload the
 * page (after the next paint) in the background task `taskName`. Answers the disarm function.
 */
export function armStallRecovery(ms: number, taskName: string, site: HardRecoverySite): () => void {
  const timer = setTimeout(() => {
    if (!site.stillHolds()) return;
    recordClientFailure(site.category, site.code ?? site.category);
    showToast(site.text, true);
    runBackgroundTask(taskName, async () => {
      await waitForPaint();
      if (site.stillHolds()) pageControl.reload();
    });
  }, ms);
  return () => clearTimeout(timer);
}

/**
 * A capacity limit whose refusal means calls stay unsettled: the first refusal in a session starts
 * the hard recovery of its call site; later refusals only fail.
 */
export class RecoveringLimiter {
  private readonly limiter: CapacityLimiter;
  private recovering = false;

  constructor(
    capacity: number,
    code: string,
    private readonly site: { category: string; text: string },
  ) {
    this.limiter = new CapacityLimiter(capacity, code);
  }

  acquire(): () => void {
    const generation = currentSessionGeneration();
    try {
      return this.limiter.acquire();
    } catch (refusal) {
      if (isCurrentSession(generation) && !this.recovering) {
        this.recovering = true;
        void hardRecovery({ ...this.site, code: refusal, stillHolds: () => isCurrentSession(generation) });
      }
      throw refusal;
    }
  }
}

const storageReads = new RecoveringLimiter(CLIENT_STORAGE_READ_CAPACITY, 'LOGTO_STORAGE_READ_CAPACITY_EXHAUSTED', {
  category: 'logto-storage-read-capacity',
  text: '登录存储长时间无响应，正在自动恢复界面…',
});

/** A read of the client, bounded; at most two run unsettled, the third refusal reloads the page. */
export function boundedClientRead<T>(read: () => Promise<T>, ms: number, code: string): Promise<T> {
  let release: () => void;
  try {
    release = storageReads.acquire();
  } catch (refusal) {
    return Promise.reject(refusal);
  }
  const reading = Promise.resolve().then(read);
  reading.then(release, release);
  return withTimeout(reading, ms, code);
}

export function readClientAuthenticated(): Promise<boolean> {
  return boundedClientRead(() => primaryClient().isAuthenticated(), CLIENT_READ_TIMEOUT_MS, 'LOGTO_SESSION_READ_TIMEOUT');
}

export function readPrimaryRefreshToken(): Promise<string | null> {
  return boundedClientRead(() => primaryClient().getRefreshToken(), CLIENT_READ_TIMEOUT_MS, 'LOGTO_REFRESH_TOKEN_READ_TIMEOUT');
}

export function readIdTokenClaims(): Promise<Record<string, unknown>> {
  return boundedClientRead(
    () => primaryClient().getIdTokenClaims() as Promise<Record<string, unknown>>,
    CLIENT_READ_TIMEOUT_MS,
    'LOGTO_ID_CLAIMS_READ_TIMEOUT',
  );
}

/** Stores a refresh token that the token endpoint rotated; a write stalled for 10 s reloads the page. */
export async function storeRotatedRefreshToken(token: string, client: IdentityClient = primaryClient()): Promise<void> {
  const writer = (client as unknown as { setRefreshToken?: (value: string) => Promise<void> }).setRefreshToken;
  if (typeof writer !== 'function') throw codeError('LLM_REFRESH_ROTATION_UNSUPPORTED');
  try {
    await withTimeout(writer.call(client, token), REFRESH_TOKEN_WRITE_TIMEOUT_MS, 'LOGTO_REFRESH_TOKEN_WRITE_STALLED');
  } catch (error) {
    if (redactText(error) !== 'LOGTO_REFRESH_TOKEN_WRITE_STALLED') throw error;
    return hardRecovery({
      category: 'logto-refresh-token-storage',
      code: error,
      text: '登录凭据存储长时间无响应，正在自动恢复界面…',
      stillHolds: () => true,
    });
  }
}

const clearFlight = new GenerationSingleFlight<void>();

/** Clears every token of the primary client, bounded; answers whether the browser side is clean. */
export async function clearBrowserTokens(code: string): Promise<boolean> {
  try {
    await withTimeout(clearFlight.run(0, () => primaryClient().clearAllTokens()), BROWSER_TOKEN_CLEAR_TIMEOUT_MS, code);
    return true;
  } catch (error) {
    console.warn('[logto] bounded browser token cleanup failed', redactText(error));
    return false;
  }
}

export interface ModelSession {
  idToken: string;
  refreshToken: string;
}

const modelSessionLoad = {
  generation: -1,
  loaded: false,
  client: null as IdentityClient | null,
};

/** The model-session client loaded from the native record, once per session generation. */
export async function loadModelSessionClient(generation: number): Promise<IdentityClient | null> {
  if (modelSessionLoad.loaded && modelSessionLoad.generation === generation) return modelSessionLoad.client;
  const expectedAuthGeneration = await readAuthGeneration();
  const session = await withTimeout(
    invoke<ModelSession | null>('load_model_session', { expectedAuthGeneration }),
    MODEL_SESSION_READ_TIMEOUT_MS,
    'MODEL_SESSION_READ_TIMEOUT',
  );
  assertSignedInSession(generation);
  let client: IdentityClient | null = null;
  if (session) {
    client = createModelSessionClient();
    const writable = client as unknown as { setIdToken(v: string): Promise<void>; setRefreshToken(v: string): Promise<void> };
    await writable.setIdToken(session.idToken);
    await writable.setRefreshToken(session.refreshToken);
    assertSignedInSession(generation);
  }
  modelSessionLoad.generation = generation;
  modelSessionLoad.loaded = true;
  modelSessionLoad.client = client;
  return client;
}

/** Keeps a model-session client that a grant produced as the loaded one (null: none for this generation). */
export function keepModelSessionClient(generation: number, client: IdentityClient | null): void {
  modelSessionLoad.generation = generation;
  modelSessionLoad.loaded = true;
  modelSessionLoad.client = client;
}

/** The session reset forgets the loaded model-session client. */
export function forgetModelSessionClient(): void {
  modelSessionLoad.generation = -1;
  modelSessionLoad.loaded = false;
  modelSessionLoad.client = null;
}
