// The private models page ("llm"): the proxy's state, the account's models and the values other
// tools need for a manual set-up; the page's copy rule; and the authorisation repair of the page's
// "仅修复模型授权" button.
import { tokenState } from '../auth/session';
import {
  assertSignedInSession,
  currentSessionGeneration,
  hasMoreThan,
  isAuthExpiredError,
  isSignedInSession,
  sessionState,
} from '../auth/session_state';
import { startBrowserSignIn } from '../auth/sign_in';
import { codeError } from '../core/timeouts';
import { copyToClipboard } from '../devices/device_info';
import { isStaleAuthError, redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { escapeHtml } from '../shell/markup';
import { showToast } from '../shell/toast';
import { runUserAction } from '../shell/wrappers';
import { getModelAccessToken, modelTokenState } from '../tokens/model_token';
import {
  capabilityText,
  mcpConfigText,
  modelTagLine,
  proxyStatusLine,
  readLlmProxyStatus,
  verifyLlmProxy,
  type LlmModel,
} from './llm_proxy';
import { checkModelService, forgetModelToken, resetModelCheck } from './model_status';

const MODELS_PROMPT = '点击“验证模型”读取当前账号可用模型';
const VERIFY_LABEL = '验证模型';
const AUTHORIZATION_INTACT = '模型授权正常，无需修复';

function setText(id: string, text: string): void {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}

function showProxyStatus(text: string, ready: boolean, error: boolean): void {
  const element = document.getElementById('llm-proxy-status');
  if (!element) return;
  element.textContent = text;
  element.classList.toggle('llm-status-ready', ready);
  element.classList.toggle('llm-status-error', error);
}

/** The load task of page "llm": proxy state, base URL, local key and MCP JSON, list back to its prompt. */
export async function refreshModelsPage(): Promise<void> {
  if (!sessionState.signedIn) return;
  const generation = currentSessionGeneration();
  showProxyStatus('正在检查…', false, false);
  try {
    const token = await getModelAccessToken({ syncNative: true }).catch((error: unknown) => {
      console.warn('[llm] model token for the models page unavailable:', redactText(error));
      return null;
    });
    assertSignedInSession(generation);
    const status = await readLlmProxyStatus();
    assertSignedInSession(generation);
    setText('llm-base-url', status.base_url);
    setText('llm-local-capability', capabilityText(status));
    setText('mcp-config-code', mcpConfigText(status.mcp_launcher_path));
    const line = proxyStatusLine(status, !!token);
    showProxyStatus(line.text, line.ready, line.error);
    setText('llm-models', MODELS_PROMPT);
  } catch (error) {
    if (isStaleAuthError(error) || !isSignedInSession(generation)) return;
    console.warn('[llm] models page refresh failed:', redactText(error));
    showProxyStatus(userErrorMessage(error), false, true);
  }
}

export function renderModelList(models: readonly LlmModel[]): void {
  const list = document.getElementById('llm-models');
  if (!list) return;
  if (models.length === 0) {
    list.innerHTML = '<p class="settings-intro">当前账号没有可用模型</p>';
    return;
  }
  list.innerHTML = models
    .map(
      (model) =>
        `<div class="llm-model-row"><div class="llm-model-text"><code>${escapeHtml(model.id)}</code>` +
        `<span class="llm-model-tags">${escapeHtml(modelTagLine(model))}</span></div>` +
        `<button class="llm-small-btn" type="button">复制模型 ID</button></div>`,
    )
    .join('');
  list.querySelectorAll<HTMLButtonElement>('.llm-model-row button').forEach((button, index) => {
    const id = models[index]?.id ?? '';
    button.addEventListener('click', () => runUserAction('llm-copy-model', () => copyToClipboard(id, '模型 ID')));
  });
}

function showModels(models: readonly LlmModel[]): void {
  renderModelList(models);
  if (models.length > 0) showToast('私有模型连接验证通过');
  else showToast('当前账号尚未分配模型', true);
}

/** Verification after a sign-in-expired failure: one forced renewal, one more attempt. */
async function verifyWithRenewedToken(generation: number): Promise<LlmModel[]> {
  forgetModelToken();
  const token = await getModelAccessToken({ force: true, syncNative: true });
  assertSignedInSession(generation);
  if (!token) throw codeError('LLM_ACCESS_TOKEN_UNAVAILABLE');
  return (await verifyLlmProxy({ tokenPrepared: true })).models;
}

/** The action "llm-verify" of the verify button. */
export async function verifyModels(): Promise<void> {
  if (!sessionState.signedIn) return;
  const generation = currentSessionGeneration();
  const button = document.getElementById('btn-llm-verify') as HTMLButtonElement | null;
  if (button) {
    button.disabled = true;
    button.textContent = '验证中…';
  }
  try {
    let models: LlmModel[];
    try {
      models = (await verifyLlmProxy()).models;
      assertSignedInSession(generation);
    } catch (error) {
      if (!isSignedInSession(generation)) return;
      if (!isAuthExpiredError(error)) throw error;
      models = await verifyWithRenewedToken(generation);
      assertSignedInSession(generation);
    }
    showModels(models);
  } catch (failure) {
    if (!isSignedInSession(generation) || isStaleAuthError(failure)) return;
    const message = userErrorMessage(failure);
    setText('llm-models', message);
    showToast(message, true);
  } finally {
    if (button?.isConnected) {
      button.disabled = false;
      button.textContent = VERIFY_LABEL;
    }
  }
}

/** The copy rule of the page's copy buttons: the element's text, unless empty or still loading. */
export async function copyElementText(elementId: string, label: string): Promise<void> {
  const value = (document.getElementById(elementId)?.textContent ?? '').trim();
  if (value === '' || value === '加载中…') return;
  await copyToClipboard(value, label);
}

/**
 * "仅修复模型授权": a forced, handed-over model token; without one (or when the model session needs
 * its own grant) the browser model grant, else the home check again at once and a toast that the
 * authorisation needed no repair.
 */
export async function authorizeModel(): Promise<void> {
  const generation = currentSessionGeneration();
  const token = await getModelAccessToken({ force: true, syncNative: true });
  assertSignedInSession(generation);
  const kept = tokenState.modelAccessToken;
  if (!token || !kept || !hasMoreThan(kept.expiresAt, 0) || modelTokenState.authorizationRequired) {
    await startBrowserSignIn(true);
    return;
  }
  resetModelCheck();
  await checkModelService();
  showToast(AUTHORIZATION_INTACT);
}
