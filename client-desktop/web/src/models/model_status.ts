// The model status line of the home page with its service check, at most once a minute while the
// tunnel is connected, and what a model grant or a session reset changes of it.
import { tokenState } from '../auth/session';
import {
  assertSignedInSession,
  currentSessionGeneration,
  hasMoreThan,
  isAuthExpiredError,
  isSignedInSession,
  sessionState,
} from '../auth/session_state';
import { isSignInIdle } from '../auth/sign_in';
import { GenerationSingleFlight } from '../core/single_flight';
import { connectionState, pageNow } from '../connection/state';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { runBackgroundTask } from '../shell/wrappers';
import { modelTokenState, scheduleModelSessionRepair } from '../tokens/model_token';
import { verifyLlmProxy } from './llm_proxy';

export const MODEL_CHECK_INTERVAL_MS = 60_000;

export const HOME_MODEL_STATUS = {
  unchecked: '模型授权待检查',
  separateGrant: '模型需要单独授权，网络连接保持不变',
  grantCompleted: '模型授权已补充，正在验证服务',
  available: '私有模型可用',
  noModels: '当前账号未分配可用模型，请联系管理员',
  unavailable: '网络已连接，私有模型暂不可用：点击检查 / 授权',
} as const;

export const modelsState = {
  /** Page clock (ms) before which the home check does not run again. */
  nextCheckAt: 0,
};

/** The home page's model line; the template is rendered once, so its element keeps the text. */
export function setHomeModelStatus(text: string): void {
  const element = document.getElementById('home-model-status');
  if (element) element.textContent = text;
}

/** Session reset: the home line and the check start over. */
export function resetModelsState(): void {
  modelsState.nextCheckAt = 0;
  setHomeModelStatus(HOME_MODEL_STATUS.unchecked);
}

export function resetModelCheck(): void {
  modelsState.nextCheckAt = 0;
}

/** The model session still needs its own grant and no unexpired model token is held. */
export function modelNeedsSeparateAuthorization(): boolean {
  const kept = tokenState.modelAccessToken;
  return modelTokenState.sessionIncomplete && !(kept && hasMoreThan(kept.expiresAt, 0));
}

/** After a completed model grant: the check may run at once. */
export function onModelGrantCompleted(): void {
  modelTokenState.authorizationRequired = false;
  resetModelCheck();
  setHomeModelStatus(HOME_MODEL_STATUS.grantCompleted);
}

export function forgetModelToken(): void {
  tokenState.modelAccessToken = null;
}

const tunnelConnected = () => connectionState.current.status === 'Connected';
const healthChecks = new GenerationSingleFlight<void>();

/**
 * The home page's model check, at most once a minute while connected. Every tunnel-state refresh
 * calls it; while the tunnel is not connected it only makes the next check due at once, so that a
 * reconnect is checked without waiting out the minute.
 */
export async function checkModelService(): Promise<void> {
  if (!sessionState.signedIn) return;
  if (!tunnelConnected()) {
    resetModelCheck();
    return;
  }
  const now = pageNow();
  if (now < modelsState.nextCheckAt || !isSignInIdle()) return;
  const generation = currentSessionGeneration();
  const networkEpoch = connectionState.networkEpoch;
  modelsState.nextCheckAt = now + MODEL_CHECK_INTERVAL_MS;
  runBackgroundTask('model-service-health', () => healthChecks.run(generation, () => runModelCheck(generation, networkEpoch)));
}

async function runModelCheck(generation: number, networkEpoch: number): Promise<void> {
  const stillApplies = () => connectionState.networkEpoch === networkEpoch && tunnelConnected();
  let verification;
  try {
    verification = await verifyLlmProxy();
  } catch (error) {
    if (!isSignedInSession(generation) || !stillApplies()) return;
    console.warn('[llm] model service check failed:', redactText(error));
    setHomeModelStatus(HOME_MODEL_STATUS.unavailable);
    if (isAuthExpiredError(error) || errorText(error).includes('LLM_AUTH_REQUIRED')) {
      forgetModelToken();
      modelTokenState.authorizationRequired = true;
      scheduleModelSessionRepair();
    }
    return;
  }
  assertSignedInSession(generation);
  if (!stillApplies()) return;
  const usable = verification.ok && verification.models.length > 0;
  if (usable) modelTokenState.sessionIncomplete = false;
  setHomeModelStatus(usable ? HOME_MODEL_STATUS.available : HOME_MODEL_STATUS.noModels);
}
