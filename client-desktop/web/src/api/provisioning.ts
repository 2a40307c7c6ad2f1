// The interface's own client of the provisioning API: the signed-in user's bearer token, every
// attempt bounded and counted against the page's limit, one repeat of an idempotent request after
// a network failure or a retryable status, one token renewal after a 401, and the session's abort.
import { readProbe } from '../bridge/connection_commands';
import { CapacityLimiter } from '../core/gates';
import { abortableSleep, codeError, withAbortTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import { BUILTIN_PROVISION_API_URL } from '../config/product';
import { discardBody, readBoundedBody } from '../http/body';
import { API_FETCH_OPTIONS, apiRequestHeaders, httpErrorText, isIdempotentMethod, isTransientApiError, retryDelayForStatus } from '../http/rules';
import { pageControl, waitForPaint } from '../auth/identity_client';
import { expireSession, getPrimaryAccessToken } from '../auth/session';
import { assertSignedInSession, currentSessionGeneration, isSignedInSession } from '../auth/session_state';
import { recordClientFailure } from '../shell/failures';
import { onSessionReset } from '../shell/flow_hooks';
import { showToast } from '../shell/toast';

export const API_ATTEMPT_TIMEOUT_MS = 15_000;
export const API_REQUEST_CAPACITY = 12;
export const API_SUCCESS_BODY_LIMIT = 4 * 1024 * 1024;
export const API_ERROR_BODY_LIMIT = 64 * 1024;

export interface ApiRequestOptions {
  method?: string;
  body?: BodyInit | null;
  headers?: HeadersInit;
  signal?: AbortSignal;
}

interface Attempt {
  status: number;
  ok: boolean;
  body: Uint8Array;
  bodyReadFailed: boolean;
  retryAfter: string | null;
  retryDelay: number | null;
}

const capacity = new CapacityLimiter(API_REQUEST_CAPACITY, 'API_REQUEST_CAPACITY_EXHAUSTED');
/** The session's abortable requests: attempts and pauses; a session change aborts them all. */
const sessionRequests = new Set<AbortController>();

onSessionReset(() => {
  const controllers = [...sessionRequests];
  sessionRequests.clear();
  for (const controller of controllers) controller.abort('AUTH_OPERATION_STALE');
});

/** A controller of the session, aborted also by the caller's signal; `done` unregisters it. */
function sessionController(signal: AbortSignal | undefined): { controller: AbortController; done: () => void } {
  const controller = new AbortController();
  sessionRequests.add(controller);
  const onAbort = () => controller.abort('API_REQUEST_ABORTED');
  if (signal?.aborted) controller.abort('API_REQUEST_ABORTED');
  else signal?.addEventListener('abort', onAbort);
  return {
    controller,
    done: () => {
      sessionRequests.delete(controller);
      signal?.removeEventListener('abort', onAbort);
    },
  };
}

const EMPTY = new Uint8Array(0);

function attempt(url: string, method: string, options: ApiRequestOptions, token: string, retryAfterHandling: boolean): Promise<Attempt> {
  const release = capacity.acquire();
  const { controller, done } = sessionController(options.signal);
  const work = (async (): Promise<Attempt> => {
    const response = await fetch(url, {
      ...API_FETCH_OPTIONS,
      method,
      body: options.body ?? null,
      headers: apiRequestHeaders(options.headers, token),
      signal: controller.signal,
    });
    const retryAfter = response.headers.get('Retry-After');
    const base = { status: response.status, ok: response.ok, retryAfter, bodyReadFailed: false, retryDelay: null };
    if (retryAfterHandling) {
      const delay = retryDelayForStatus(response.status, retryAfter, Date.now(), Math.random() * 500);
      if (delay !== null) {
        discardBody(response);
        return { ...base, body: EMPTY, retryDelay: delay };
      }
    }
    if (response.status === 204) {
      discardBody(response);
      return { ...base, body: EMPTY };
    }
    if (response.ok) return { ...base, body: await readBoundedBody(response, API_SUCCESS_BODY_LIMIT) };
    try {
      return { ...base, body: await readBoundedBody(response, API_ERROR_BODY_LIMIT) };
    } catch {
      return { ...base, body: EMPTY, bodyReadFailed: true };
    }
  })();
  // The slot and the registration are given back when the request itself settles, which can be
  // later than the bounded wait below.
  const settle = () => {
    release();
    done();
  };
  work.then(settle, settle);
  return withAbortTimeout(work, controller, API_ATTEMPT_TIMEOUT_MS, 'API_REQUEST_TIMEOUT');
}

let capacityRecovering = false;

/** The page's requests stay unsettled: tell, and reload while the session is still the caller's. */
async function recoverCapacity(generation: number, error: unknown): Promise<void> {
  if (capacityRecovering) return;
  capacityRecovering = true;
  recordClientFailure('api-request-capacity', error);
  showToast('网络请求长期无响应，正在自动恢复界面…', true);
  await waitForPaint();
  capacityRecovering = false;
  if (isSignedInSession(generation)) {
    pageControl.reload();
    await new Promise<never>(() => undefined);
  }
}

/** Up to two attempts; answers null when none answered (should not happen). */
async function attempts(generation: number, url: string, method: string, options: ApiRequestOptions, token: string): Promise<Attempt | null> {
  const idempotent = isIdempotentMethod(method);
  let retryAfterHandling = idempotent;
  for (let number = 1; number <= 2; number += 1) {
    let result: Attempt;
    try {
      result = await attempt(url, method, options, token, retryAfterHandling);
    } catch (error) {
      assertSignedInSession(generation);
      if (errorText(error) === 'API_REQUEST_CAPACITY_EXHAUSTED') {
        await recoverCapacity(generation, error);
        throw error;
      }
      if (options.signal?.aborted || number === 2 || !idempotent || !isTransientApiError(error)) throw error;
      await pause(500 + Math.floor(Math.random() * 500), options.signal);
      assertSignedInSession(generation);
      retryAfterHandling = false;
      continue;
    }
    assertSignedInSession(generation);
    if (result.retryDelay !== null && number === 1) {
      await pause(result.retryDelay, options.signal);
      assertSignedInSession(generation);
      retryAfterHandling = false;
      continue;
    }
    return result;
  }
  return null;
}

async function pause(ms: number, signal: AbortSignal | undefined): Promise<void> {
  const { controller, done } = sessionController(signal);
  try {
    await abortableSleep(ms, controller.signal);
  } finally {
    done();
  }
}

async function baseUrl(): Promise<string> {
  const settings = await readProbe<{ provision_api_url?: unknown } | null>('appSettings');
  const value = typeof settings?.provision_api_url === 'string' && settings.provision_api_url.trim() ? settings.provision_api_url.trim() : BUILTIN_PROVISION_API_URL;
  return value.endsWith('/') ? value.slice(0, -1) : value;
}

/** A provisioning API request: the parsed JSON answer, or undefined for 204. */
export async function provisioningApiRequest<T = unknown>(path: string, options: ApiRequestOptions = {}): Promise<T | undefined> {
  const generation = currentSessionGeneration();
  assertSignedInSession(generation);
  const base = await baseUrl();
  assertSignedInSession(generation);
  const token = await getPrimaryAccessToken({ syncNative: true });
  assertSignedInSession(generation);
  if (!token) throw codeError('AUTH_EXPIRED');
  const method = (options.method ?? 'GET').toUpperCase();
  const url = `${base}${path}`;
  let answer = await attempts(generation, url, method, options, token);
  if (!answer) throw codeError('API_REQUEST_DID_NOT_COMPLETE');
  if (answer.status === 401 && isIdempotentMethod(method)) {
    const fresh = await getPrimaryAccessToken({ syncNative: true, force: true });
    assertSignedInSession(generation);
    if (fresh) {
      answer = await attempt(url, method, options, fresh, false);
      assertSignedInSession(generation);
    }
  }
  if (answer.status === 401) {
    await expireSession('登录状态已失效，请重新登录');
    throw codeError('AUTH_EXPIRED');
  }
  const text = new TextDecoder().decode(answer.body);
  if (answer.status < 200 || answer.status > 299) throw new Error(httpErrorText(answer.status, text, answer.bodyReadFailed));
  if (answer.status === 204) return undefined;
  return JSON.parse(text) as T;
}
