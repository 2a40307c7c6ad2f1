// Service tokens for the OCR, speech-recognition and application-store APIs, which the command
// line and the link bridge obtain through the native broker: the broker asks with
// "cvcli://token-request", the page answers with `complete_token_request`.
import { invoke } from '../bridge/native_bridge';
import { codeError, withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { readBoundedJson } from '../http/body';
import { readClientAuthenticated, readPrimaryRefreshToken, storeRotatedRefreshToken } from '../auth/identity_client';
import { identityProviderConfig } from '../auth/identity_config';
import { getPrimaryAccessToken, onForgetSessionTokens, primaryTokenRequest, tokenQueue } from '../auth/session';
import {
  assertSignedInSession,
  currentSessionGeneration,
  hasMoreThan,
  jwtPayload,
  readAuthGeneration,
  sessionState,
  tokenExpiry,
} from '../auth/session_state';
import { tokenDigest } from '../auth/token_commits';
import { onSessionReset } from '../shell/flow_hooks';
import { showPage } from '../shell/pages';
import { showToast } from '../shell/toast';
import { armExchangeAbort, audienceMatches, getModelAccessToken, postTokenForm, TOKEN_BODY_LIMIT } from './model_token';

export const SERVICE_TOKEN_MIN_TTL_S = 300;
export const COMPLETE_TOKEN_REQUEST_TIMEOUT_MS = 10_000;

export interface ServiceTokenRequest {
  requestId: string;
  service: string;
  audience: string;
  authGeneration: number;
  rejectedTokenSha256?: string | null;
}

export interface ServiceToken {
  token: string;
  expiresAt: number;
}

/** The services a token may be asked for, each with its one audience. */
export function allowedAudience(service: string): string | null {
  const indicators = identityProviderConfig.resourceIndicators;
  const table: Record<string, string | undefined> = { ocr: indicators[2], asr: indicators[3], 'app-store': indicators[4] };
  return Object.prototype.hasOwnProperty.call(table, service) ? (table[service] ?? null) : null;
}

export const serviceTokens = new Map<string, ServiceToken>();
const serviceAborts = new Set<AbortController>();

onSessionReset(() => {
  for (const controller of [...serviceAborts]) controller.abort('AUTH_OPERATION_STALE');
  serviceAborts.clear();
  serviceTokens.clear();
});
onForgetSessionTokens(() => serviceTokens.clear());

/** The cached token of the audience when it has more than 300 s left and is not the rejected one. */
async function reusable(audience: string, rejected: string | null | undefined): Promise<ServiceToken | null> {
  const cached = serviceTokens.get(audience);
  if (!cached || !hasMoreThan(cached.expiresAt, SERVICE_TOKEN_MIN_TTL_S)) return null;
  if (rejected && (await tokenDigest(cached.token)) === rejected.toLowerCase()) return null;
  return serviceTokens.get(audience) === cached ? cached : null;
}

const REAUTH_ERRORS = new Set(['invalid_grant', 'invalid_scope', 'invalid_target', 'unauthorized_client']);

async function exchangeServiceToken(generation: number, audience: string, refreshToken: string): Promise<ServiceToken> {
  const form = new URLSearchParams([
    ['client_id', identityProviderConfig.appId],
    ['grant_type', 'refresh_token'],
    ['refresh_token', refreshToken],
    ['resource', audience],
  ]);
  const { controller, disarm } = armExchangeAbort(serviceAborts);
  try {
    const response = await postTokenForm(form, controller.signal);
    if (!response.ok) {
      let error = '';
      try {
        const body = await readBoundedJson<Record<string, unknown>>(response, TOKEN_BODY_LIMIT);
        if (body && typeof body.error === 'string') error = body.error;
      } catch {
        error = '';
      }
      throw codeError(response.status === 401 || REAUTH_ERRORS.has(error) ? 'LINK_REAUTH_REQUIRED' : 'TOKEN_REFRESH_FAILED');
    }
    const body = await readBoundedJson<Record<string, unknown>>(response, TOKEN_BODY_LIMIT);
    const token = body && typeof body === 'object' ? body.access_token : undefined;
    if (typeof token !== 'string' || token === '') throw codeError('TOKEN_REFRESH_FAILED');
    assertSignedInSession(generation);
    const rotated = body.refresh_token;
    if (typeof rotated === 'string' && rotated !== '') await storeRotatedRefreshToken(rotated);
    assertSignedInSession(generation);
    if (!audienceMatches(jwtPayload(token)?.aud, audience)) throw codeError('TOKEN_REFRESH_FAILED');
    const result = { token, expiresAt: tokenExpiry(token) };
    serviceTokens.set(audience, result);
    return result;
  } finally {
    disarm();
  }
}

/** A service token for one of the allowed (service, audience) pairs. */
export async function requestServiceToken(request: ServiceTokenRequest): Promise<ServiceToken> {
  const expected = allowedAudience(request.service);
  if (!expected || expected !== request.audience) throw codeError('AUDIENCE_NOT_ALLOWED');
  const generation = currentSessionGeneration();
  assertSignedInSession(generation);
  const cached = await reusable(request.audience, request.rejectedTokenSha256);
  if (cached) {
    assertSignedInSession(generation);
    return cached;
  }
  if (primaryTokenRequest.has(generation)) throw codeError('TOKEN_REFRESH_FAILED');
  return tokenQueue.run(async () => {
    assertSignedInSession(generation);
    const now = await reusable(request.audience, request.rejectedTokenSha256);
    if (now) return now;
    if (!(await readClientAuthenticated())) throw codeError('LINK_NOT_LOGGED_IN');
    const refreshToken = await readPrimaryRefreshToken();
    if (!refreshToken) throw codeError('LINK_NOT_LOGGED_IN');
    assertSignedInSession(generation);
    return exchangeServiceToken(generation, request.audience, refreshToken);
  });
}

const ANSWERED_CODES = new Set(['LINK_NOT_LOGGED_IN', 'LINK_NOT_CONNECTED', 'LINK_REAUTH_REQUIRED', 'SESSION_CHANGED', 'AUDIENCE_NOT_ALLOWED']);

export const LINK_REAUTH_TEXT = '登录授权需要更新，请在浏览器中确认后继续使用 VA-vozez';

let startSignIn: () => Promise<void> = async () => undefined;
/** The browser sign-in plugs in its start. */
export function setReauthSignInStarter(start: () => Promise<void>): void {
  startSignIn = start;
}

interface TokenRequestEvent {
  requestId?: unknown;
  authGeneration?: unknown;
  rejectedTokenSha256?: unknown;
  service?: unknown;
  audience?: unknown;
}

async function answerTokenRequest(event: TokenRequestEvent): Promise<ServiceToken> {
  if (!sessionState.signedIn) throw codeError('LINK_NOT_LOGGED_IN');
  const generation = currentSessionGeneration();
  if ((await readAuthGeneration()) !== event.authGeneration) throw codeError('SESSION_CHANGED');
  assertSignedInSession(generation);
  const service = typeof event.service === 'string' ? event.service : '';
  const audience = typeof event.audience === 'string' ? event.audience : '';
  if (service === 'llm-recovery' && audience === '') {
    if (!(await getPrimaryAccessToken({ syncNative: true, force: true }))) throw codeError('TOKEN_REFRESH_FAILED');
    assertSignedInSession(generation);
    const token = await getModelAccessToken({ syncNative: true, force: true });
    if (!token) throw codeError('TOKEN_REFRESH_FAILED');
    assertSignedInSession(generation);
    // The broker refuses an answer without an expiry: a token without `exp` counts for 3300 s.
    return { token, expiresAt: tokenExpiry(token) };
  }
  return requestServiceToken({
    requestId: String(event.requestId),
    service,
    audience,
    authGeneration: event.authGeneration as number,
    rejectedTokenSha256: typeof event.rejectedTokenSha256 === 'string' ? event.rejectedTokenSha256 : null,
  });
}

/** The handler of "cvcli://token-request": every request gets an answer, a token or an error code. */
export async function handleTokenRequest(payload: unknown): Promise<void> {
  const event = (payload && typeof payload === 'object' ? payload : {}) as TokenRequestEvent;
  if (typeof event.requestId !== 'string' || event.requestId === '') {
    console.warn('[token] token request without a request id ignored');
    return;
  }
  const answer: Record<string, unknown> = { requestId: event.requestId };
  let errorCode: string | null = null;
  try {
    const result = await answerTokenRequest(event);
    answer.token = result.token;
    answer.expiresAt = result.expiresAt;
  } catch (error) {
    const message = errorText(error);
    errorCode = ANSWERED_CODES.has(message) ? message : 'TOKEN_REFRESH_FAILED';
    if (errorCode === 'TOKEN_REFRESH_FAILED') console.warn('[token] service token request failed:', redactText(error));
    answer.errorCode = errorCode;
  }
  if (typeof event.authGeneration === 'number') answer.expectedAuthGeneration = event.authGeneration;
  try {
    await withTimeout(invoke('complete_token_request', answer), COMPLETE_TOKEN_REQUEST_TIMEOUT_MS, 'COMPLETE_TOKEN_REQUEST_TIMEOUT');
  } finally {
    if (errorCode === 'LINK_REAUTH_REQUIRED') {
      showPage('login');
      showToast(LINK_REAUTH_TEXT, true);
      await startSignIn();
    }
  }
}
