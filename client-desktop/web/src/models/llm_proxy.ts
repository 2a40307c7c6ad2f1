// The local model proxy as the interface sees it: the two native reads (status and verification),
// each shared by concurrent callers, and the texts the models page derives from their answers.
import { invoke } from '../bridge/native_bridge';
import { CachedSingleFlight } from '../core/single_flight';
import { codeError, withTimeout } from '../core/timeouts';
import { assertSignedInSession, currentSessionGeneration } from '../auth/session_state';
import { onSessionReset } from '../shell/flow_hooks';
import { getModelAccessToken } from '../tokens/model_token';

export const STATUS_READ_MS = 3_000;
export const STATUS_JOIN_MS = 5_000;
export const VERIFICATION_MS = 30_000;
export const VERIFICATION_JOIN_MS = 45_000;

/** `get_llm_proxy_status`. */
export interface LlmProxyStatus {
  running: boolean;
  initializing: boolean;
  base_url: string;
  /** The local API key that authorises local tools at the proxy. */
  local_capability: string;
  /** The link bridge program, or null when the installation has none. */
  mcp_launcher_path: string | null;
  error: string | null;
}

export interface LlmModel {
  id: string;
  context_window: number | null;
  max_output_tokens: number | null;
  supports_reasoning: boolean | null;
  supports_tools: boolean | null;
  supports_vision: boolean | null;
}

/** `verify_llm_proxy`. */
export interface LlmVerification {
  ok: boolean;
  models: LlmModel[];
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const textOrNull = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const flag = (value: unknown): boolean | null => (typeof value === 'boolean' ? value : null);
const count = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;

/** The status answer in its documented shape; anything but an object is refused. */
export function readStatusAnswer(value: unknown): LlmProxyStatus {
  if (!isRecord(value)) throw codeError('LLM_PROXY_STATUS_INVALID');
  return {
    running: value.running === true,
    initializing: value.initializing === true,
    base_url: text(value.base_url),
    local_capability: text(value.local_capability),
    mcp_launcher_path: textOrNull(value.mcp_launcher_path),
    error: textOrNull(value.error),
  };
}

/** The verification answer in its documented shape; entries without an id are left out. */
export function readVerificationAnswer(value: unknown): LlmVerification {
  if (!isRecord(value)) throw codeError('LLM_VERIFICATION_INVALID');
  const entries = Array.isArray(value.models) ? value.models : [];
  const models: LlmModel[] = [];
  for (const entry of entries) {
    if (!isRecord(entry) || typeof entry.id !== 'string' || entry.id === '') continue;
    models.push({
      id: entry.id,
      context_window: count(entry.context_window),
      max_output_tokens: count(entry.max_output_tokens),
      supports_reasoning: flag(entry.supports_reasoning),
      supports_tools: flag(entry.supports_tools),
      supports_vision: flag(entry.supports_vision),
    });
  }
  return { ok: value.ok === true, models };
}

const statusReads = new CachedSingleFlight<LlmProxyStatus>(0, undefined, STATUS_JOIN_MS);
const verifications = new CachedSingleFlight<LlmVerification>(0, undefined, VERIFICATION_JOIN_MS);

// A verification of an ended session must not be joined by the next one.
onSessionReset(() => verifications.invalidate());

export function readLlmProxyStatus(): Promise<LlmProxyStatus> {
  return statusReads.run(async () =>
    readStatusAnswer(await withTimeout(invoke('get_llm_proxy_status'), STATUS_READ_MS, 'LLM_PROXY_STATUS_TIMEOUT')),
  );
}

/**
 * Hands the model token to the native side (unless the caller already did) and asks the proxy for
 * the account's models. Callers within 45 s join the running verification.
 */
export function verifyLlmProxy(options: { tokenPrepared?: boolean } = {}): Promise<LlmVerification> {
  const generation = currentSessionGeneration();
  return verifications.run(async () => {
    if (!options.tokenPrepared) {
      const token = await getModelAccessToken({ syncNative: true });
      if (!token) throw codeError('LLM_ACCESS_TOKEN_UNAVAILABLE');
    }
    assertSignedInSession(generation);
    return readVerificationAnswer(await withTimeout(invoke('verify_llm_proxy'), VERIFICATION_MS, 'LLM_VERIFICATION_TIMEOUT'));
  });
}

// ---------------------------------------------------------------- texts of the page

/** Whole multiples of 1024 as "K" (131,072 → "128K"), others in the page's locale (100,000 → "100,000"); nothing for none or 0. */
export function formatTokenCount(value: number | null | undefined, locale?: string): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value === 0) return '';
  if (value >= 1024 && value % 1024 === 0) return `${value / 1024}K`;
  return new Intl.NumberFormat(locale, { useGrouping: true }).format(value);
}

export function modelTagLine(model: LlmModel, locale?: string): string {
  const tags: string[] = [];
  if (model.supports_reasoning === true) tags.push('深度思考');
  if (model.supports_tools === true) tags.push('工具调用');
  if (model.supports_vision === true) tags.push('视觉');
  const context = formatTokenCount(model.context_window, locale);
  if (context) tags.push(`${context} 上下文`);
  const output = formatTokenCount(model.max_output_tokens, locale);
  if (output) tags.push(`${output} 输出`);
  return tags.length > 0 ? tags.join(' · ') : '私有模型';
}

export const MISSING_LAUNCHER_TEXT = '当前安装包中未找到 MCP 启动器，请先完成安装或重新安装 Corvane Zuro。';

/** The MCP server entry other tools take over as it stands. */
export function mcpConfigText(launcherPath: string | null): string {
  if (!launcherPath) return MISSING_LAUNCHER_TEXT;
  const entry = { type: 'stdio', command: launcherPath, args: [], disabled: false };
  return JSON.stringify({ mcpServers: { 'corvane-link': entry } }, null, 2);
}

export interface ProxyStatusLine {
  text: string;
  ready: boolean;
  error: boolean;
}

export function proxyStatusLine(status: LlmProxyStatus, hasModelToken: boolean): ProxyStatusLine {
  const ready = status.running && hasModelToken;
  const error = !status.initializing && (!status.running || !hasModelToken);
  let line: string;
  if (ready) line = '本机代理已运行，模型授权已就绪';
  else if (status.running) line = '本机代理已运行，模型授权暂不可用';
  else if (status.initializing) line = status.error ?? '本机代理正在初始化…';
  else line = status.error ?? '本机代理未运行';
  return { text: line, ready, error };
}

export function capabilityText(status: LlmProxyStatus): string {
  return status.initializing ? '正在准备本机凭据…' : status.local_capability;
}
