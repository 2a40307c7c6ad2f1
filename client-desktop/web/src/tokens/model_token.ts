// The model token for the model gateway (scope "llm:invoke"): from the separately authorised
// model session when there is one, else from the primary sign-in; committed to the native side
// for the local model proxy. When neither can give one, the repair asks for a model grant in the
// browser and leaves the network connection alone.
import { abortableSleep, codeError, withAbortTimeout } from '../core/timeouts';
import { GenerationSingleFlight } from '../core/single_flight';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { discardBody, readBoundedJson } from '../http/body';
import {
  hardRecovery,
  keepModelSessionClient,
  loadModelSessionClient,
  primaryClient,
  readClientAuthenticated,
  readPrimaryRefreshToken,
  storeRotatedRefreshToken,
  type IdentityClient,
} from '../auth/identity_client';
import { identityProviderConfig, isIdentityProviderConfigured, modelGatewayResource } from '../auth/identity_config';
import { primaryTokenRequest, tokenQueue, tokenState } from '../auth/session';
import {
  assertSignedInSession,
  currentSessionGeneration,
  hasMoreThan,
  isCurrentSession,
  isSignedInSession,
  jwtPayload,
  probeNativeAuthenticated,
  readAuthGeneration,
  tokenExpiry,
  type TriState,
} from '../auth/session_state';
import { commitModelTokenToNative } from '../auth/token_commits';
import { recordClientFailure } from '../shell/failures';
import { flowHooks, onSessionReset } from '../shell/flow_hooks';
import { runBackgroundTask } from '../shell/wrappers';

export const TOKEN_EXCHANGE_ABORT_MS = 12_000;
export const MODEL_TOKEN_STALL_MS = 120_000;
export const MODEL_ERROR_BODY_LIMIT = 4096;
export const TOKEN_BODY_LIMIT = 65_536;
export const MODEL_REPAIR_CHECK_GAP_MS = 1_000;
export const MODEL_SCOPE = 'llm:invoke';

export const modelTokenState = {
  /** The exchange of `getModelAccessToken` while it runs. */
  inFlight: null as Promise<string> | null,
  authorizationRequired: false,
  sessionIncomplete: false,
};

/** Model-token exchanges in flight; the session reset aborts them. */
const modelAborts = new Set<AbortController>();

onSessionReset(() => {
  for (const controller of [...modelAborts]) controller.abort('AUTH_OPERATION_STALE');
  modelAborts.clear();
  modelTokenState.sessionIncomplete = false;
  modelTokenState.authorizationRequired = false;
});

/** The identity provider's token endpoint. */
export function tokenEndpoint(): string {
  const base = identityProviderConfig.endpoint.endsWith('/') ? identityProviderConfig.endpoint.slice(0, -1) : identityProviderConfig.endpoint;
  return `${base}/oidc/token`;
}

/** One refresh grant at the token endpoint. */
export function postTokenForm(form: URLSearchParams, signal: AbortSignal): Promise<Response> {
  return fetch(tokenEndpoint(), {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: form.toString(),
    signal,
    cache: 'no-store',
    credentials: 'omit',
  });
}

/** A claim that names the audience itself or a list that contains it. */
export function audienceMatches(claim: unknown, audience: string): boolean {
  return claim === audience || (Array.isArray(claim) && claim.includes(audience));
}

const RESOURCE_AUTHORIZATION_ERRORS = new Set(['invalid_grant', 'invalid_scope', 'invalid_target', 'interaction_required', 'consent_required']);

export function isResourceAuthorizationError(status: number, error: unknown): boolean {
  return (status === 400 || status === 401) && typeof error === 'string' && RESOURCE_AUTHORIZATION_ERRORS.has(error);
}

/** Aborts after 12 s; answers the controller and the disarm. */
export function armExchangeAbort(set: Set<AbortController>): { controller: AbortController; disarm: () => void } {
  const controller = new AbortController();
  set.add(controller);
  const timer = setTimeout(() => controller.abort('TOKEN_EXCHANGE_ABORTED'), TOKEN_EXCHANGE_ABORT_MS);
  return {
    controller,
    disarm: () => {
      clearTimeout(timer);
      set.delete(controller);
    },
  };
}

/** One model-token exchange with the refresh token of `client` (the primary client by default). */
export async function requestModelToken(generation: number, client: IdentityClient = primaryClient()): Promise<string> {
  const isPrimary = client === primaryClient();
  const refreshToken = isPrimary ? await readPrimaryRefreshToken() : await client.getRefreshToken();
  if (!refreshToken) throw codeError('LLM_REFRESH_TOKEN_REQUIRED');
  if (!isCurrentSession(generation)) throw codeError('LLM_REFRESH_CANCELLED_BY_NEW_AUTH_SESSION');
  const resource = modelGatewayResource();
  const form = new URLSearchParams([
    ['client_id', identityProviderConfig.appId],
    ['grant_type', 'refresh_token'],
    ['refresh_token', refreshToken],
    ['resource', resource],
    ['scope', MODEL_SCOPE],
  ]);
  const { controller, disarm } = armExchangeAbort(modelAborts);
  let body: Record<string, unknown>;
  try {
    const exchange = async () => {
      const response = await postTokenForm(form, controller.signal);
      if (!response.ok) {
        let error: unknown = null;
        if ((response.status === 400 || response.status === 401) && (response.headers.get('content-type') ?? '').includes('application/json')) {
          try {
            error = (await readBoundedJson<Record<string, unknown>>(response, MODEL_ERROR_BODY_LIMIT))?.error;
          } catch {
            error = null;
          }
        }
        discardBody(response);
        if (isResourceAuthorizationError(response.status, error)) throw codeError('LLM_RESOURCE_AUTHORIZATION_REQUIRED');
        throw codeError(`LLM_TOKEN_REFRESH_FAILED:${response.status}`);
      }
      return readBoundedJson<Record<string, unknown>>(response, TOKEN_BODY_LIMIT);
    };
    // The 12 s abort surfaces as "LLM_TOKEN_REQUEST_STALLED_ABORTED"; a hang past 120 s as the stall itself.
    body = await withAbortTimeout(exchange(), controller, MODEL_TOKEN_STALL_MS, 'LLM_TOKEN_REQUEST_STALLED');
  } finally {
    disarm();
  }
  const token = body && typeof body === 'object' ? body.access_token : undefined;
  if (typeof token !== 'string' || token === '') throw codeError('LLM_TOKEN_RESPONSE_INVALID');
  if (!isCurrentSession(generation)) throw codeError('LLM_REFRESH_CANCELLED_BY_NEW_AUTH_SESSION');
  const rotated = body.refresh_token;
  if (typeof rotated === 'string' && rotated !== '') await storeRotatedRefreshToken(rotated, client);
  const claims = jwtPayload(token);
  const scope = claims?.scope;
  if (!claims || !audienceMatches(claims.aud, resource) || typeof scope !== 'string' || !scope.split(/\s+/).includes(MODEL_SCOPE)) {
    throw codeError('LLM_TOKEN_CLAIMS_INVALID');
  }
  return token;
}

export interface ModelTokenOptions {
  minTtlSeconds?: number;
  syncNative?: boolean;
  force?: boolean;
}

const GRANT_REQUIRED_CODES = new Set(['LLM_RESOURCE_AUTHORIZATION_REQUIRED', 'LLM_REFRESH_TOKEN_REQUIRED', 'LLM_TOKEN_CLAIMS_INVALID']);

async function commitKept(syncNative: boolean, authGeneration: number): Promise<string | null> {
  const kept = tokenState.modelAccessToken;
  if (!kept) return null;
  if (syncNative) await commitModelTokenToNative(kept.token, kept.expiresAt, authGeneration);
  return kept.token;
}

/** The model token, renewed when `minTtlSeconds` or less are left; none when it cannot be had. */
export async function getModelAccessToken(options: ModelTokenOptions = {}): Promise<string | null> {
  const minTtl = options.minTtlSeconds ?? 300;
  const syncNative = options.syncNative ?? true;
  const force = options.force ?? false;
  if (!isIdentityProviderConfigured() || !modelGatewayResource()) return null;
  const generation = currentSessionGeneration();
  const kept = tokenState.modelAccessToken;
  if (!force && kept && hasMoreThan(kept.expiresAt, minTtl)) {
    const authGeneration = await readAuthGeneration();
    if (!isCurrentSession(generation)) return null;
    return commitKept(syncNative, authGeneration);
  }
  if (primaryTokenRequest.has(generation)) return null;
  return tokenQueue.run(() => renewModelToken(generation, minTtl, syncNative, force));
}

async function renewModelToken(generation: number, minTtl: number, syncNative: boolean, force: boolean): Promise<string | null> {
  const authGeneration = await readAuthGeneration();
  if (!isCurrentSession(generation)) return null;
  const fresh = tokenState.modelAccessToken;
  if (!force && fresh && hasMoreThan(fresh.expiresAt, minTtl)) return commitKept(syncNative, authGeneration);
  if (primaryTokenRequest.has(generation)) return null;
  try {
    let modelClient = await loadModelSessionClient(generation);
    if (!modelClient && !(await readClientAuthenticated())) {
      scheduleModelSessionRepair();
      return null;
    }
    const exchange = async (): Promise<string> => {
      if (!modelClient) return requestModelToken(generation);
      try {
        return await requestModelToken(generation, modelClient);
      } catch (error) {
        if (!GRANT_REQUIRED_CODES.has(errorText(error))) throw error;
        const primaryUsable = (await readClientAuthenticated()) && !!(await readPrimaryRefreshToken());
        if (!primaryUsable) throw error;
        // The model session cannot be renewed: the primary sign-in serves for the rest of this generation.
        modelClient = null;
        keepModelSessionClient(generation, null);
        return requestModelToken(generation);
      }
    };
    const request = exchange();
    modelTokenState.inFlight = request;
    const settle = () => {
      if (modelTokenState.inFlight === request) modelTokenState.inFlight = null;
    };
    request.then(settle, settle);
    const token = await request;
    if (!isCurrentSession(generation)) return null;
    const expiresAt = tokenExpiry(token);
    if (syncNative) {
      const session = modelClient
        ? { idToken: (await modelClient.getIdToken()) ?? '', refreshToken: (await modelClient.getRefreshToken()) ?? '' }
        : undefined;
      await commitModelTokenToNative(token, expiresAt, authGeneration, session);
    }
    assertSignedInSession(generation);
    tokenState.modelAccessToken = { token, expiresAt };
    modelTokenState.authorizationRequired = false;
    return token;
  } catch (error) {
    console.warn('[llm-token] refresh failed:', redactText(error));
    if (!isCurrentSession(generation)) return null;
    const message = errorText(error);
    // Only the 120 s stall reloads; the exchange's own 12 s abort ("…_ABORTED") is an ordinary failure.
    if (message === 'LLM_TOKEN_REQUEST_STALLED') {
      void hardRecovery({
        category: 'logto-llm-token-stalled',
        code: error,
        text: '登录令牌服务长时间无响应，正在自动恢复界面…',
        stillHolds: () => isCurrentSession(generation),
      });
      return null;
    }
    const cached = tokenState.modelAccessToken;
    if (!force && cached && hasMoreThan(cached.expiresAt, 0)) {
      try {
        return await commitKept(syncNative, authGeneration);
      } catch (commitError) {
        console.warn('[llm-token] commit of the kept token failed:', redactText(commitError));
        return null;
      }
    }
    tokenState.modelAccessToken = null;
    if (GRANT_REQUIRED_CODES.has(message)) {
      modelTokenState.authorizationRequired = true;
      scheduleModelSessionRepair();
    }
    return null;
  }
}

// ---------------------------------------------------------------- model-session repair

export function canRepairModelSession(generation: number): boolean {
  return (
    isIdentityProviderConfigured() &&
    modelGatewayResource() !== '' &&
    isSignedInSession(generation) &&
    !modelTokenState.sessionIncomplete &&
    !flowHooks.isUpdateInstalling() &&
    signInIdle() &&
    !flowHooks.isLocalLogoutRunning() &&
    !primaryTokenRequest.has(generation) &&
    modelTokenState.inFlight === null
  );
}

let signInIdle: () => boolean = () => true;
let startModelGrant: () => Promise<void> = async () => undefined;
/** The browser sign-in tells whether it is idle and starts the model grant. */
export function setModelGrantStarter(idle: () => boolean, start: () => Promise<void>): void {
  signInIdle = idle;
  startModelGrant = start;
}

let setHomeModelStatus: (text: string) => void = (text) => {
  const element = document.getElementById('home-model-status');
  if (element) element.textContent = text;
};
/** The models page draws the home model status its own way. */
export function setHomeModelStatusWriter(writer: (text: string) => void): void {
  setHomeModelStatus = writer;
}

const repairs = new GenerationSingleFlight<void>();

async function repairCheck(generation: number): Promise<boolean> {
  return tokenQueue.run(async () => {
    if (!canRepairModelSession(generation)) return false;
    const native = await probeNativeAuthenticated();
    const client: TriState = await readClientAuthenticated().then(
      (value): TriState => value,
      (): TriState => 'unknown',
    );
    const refresh = await readPrimaryRefreshToken().then(
      (value) => (value ? 'present' : 'missing'),
      () => 'unknown',
    );
    if (!canRepairModelSession(generation) || native !== true) return false;
    if (modelTokenState.authorizationRequired) return true;
    const kept = tokenState.modelAccessToken;
    return client !== 'unknown' && refresh === 'missing' && !(kept && hasMoreThan(kept.expiresAt, 0));
  });
}

/** Two checks 1 s apart; both positive start the model grant (at most once per session). */
export function scheduleModelSessionRepair(): void {
  const generation = currentSessionGeneration();
  if (!canRepairModelSession(generation)) return;
  runBackgroundTask('model-session-repair', () =>
    repairs.run(generation, async () => {
      if (!(await repairCheck(generation))) return;
      await abortableSleep(MODEL_REPAIR_CHECK_GAP_MS);
      if (!(await repairCheck(generation))) return;
      if (!canRepairModelSession(generation)) return;
      modelTokenState.sessionIncomplete = true;
      recordClientFailure(
        'model-session-incomplete',
        modelTokenState.authorizationRequired
          ? 'native session retained; model grant requires authorization'
          : 'native session retained; model renewal credentials absent',
      );
      setHomeModelStatus('模型需要单独授权，网络连接保持不变');
      await startModelGrant();
    }),
  );
}
