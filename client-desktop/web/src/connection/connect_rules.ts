// The connect flow's pure rules: which failures are worth a retry, and the progress text of the
// native connect milestones.
import { isAuthExpiredError } from '../auth/session_state';
import { errorText } from '../errors/error_text';

export const PERMANENT_FAILURE_TEXTS: readonly string[] = [
  'connect_vpn_ui_timeout', 'failed to confirm tunnel rollback', 'unable to confirm vpn disconnect',
  'invalid configuration', 'configuration invalid', 'invalid identity', 'identity revoked', 'certificate revoked',
  'certificate was revoked', 'certificate invalid', 'forbidden', 'http 403', 'status code: 403', 'api error=403',
  'response: 403', 'access denied', 'access is denied', 'permission denied', 'operation not permitted',
  'address already in use', 'port already in use', 'port is already in use', 'not supported',
  'unsupported configuration', '拒绝访问', '访问被拒绝', '权限不足', '配置无效', '无效配置', '身份已吊销', '证书已吊销',
  '证书无效', '地址已在使用', '端口已被占用', '不支持的配置',
];

export const TRANSIENT_FAILURE_TEXTS: readonly string[] = [
  'timeout', 'timed out', 'edge router', 'dns did not become ready', 'connection reset', 'connection refused',
  'connection aborted', 'connection closed', 'network is unreachable', 'network unreachable', 'network is down',
  'network connection was lost', 'network changed', 'network unavailable', 'no network connection', 'network error',
  'network request failed', 'host is unreachable', 'host unreachable', 'transport error', 'transport endpoint',
  'transport connection', 'proxy connection failed', 'proxy connect failed', 'proxy tunnel failed',
  'proxy server is unavailable', 'proxy server unavailable', 'tls handshake eof', 'handshake was interrupted',
  'unexpected eof', 'connection closed before message completed', 'dns error', 'dns lookup', 'name resolution',
  'failed to lookup address', 'temporary failure in name resolution', 'no such host', 'temporarily',
  'did not settle', 'helper status remained unavailable', 'failed to connect to helper pipe',
  'helper daemon failed to start within', 'service did not reach running state in time',
  'helper service did not establish pid-owned ipc within', 'windows service identity task failed',
  'cannot query windows helper service identity', 'ziti dns nameserver is not reachable yet',
  'ziti service dns records are not reachable yet', 'windows system dns cannot resolve',
  'ziti tunnel exited unexpectedly during startup', 'broken pipe', 'pipe is being closed', 'pipe has been ended',
  '连接超时', '操作超时', '请求超时', '信号灯超时时间已到', '网络不可达', '无法访问网络', '找不到网络路径',
  '指定的网络名不再可用', '连接被重置', '连接已重置', '连接被中止', '连接被拒绝', '域名解析失败', 'dns 解析失败',
  '无法解析主机', '解析主机失败', '目标计算机积极拒绝', '管道正在关闭', '管道已结束', '暂时不可用',
];

export const TRANSIENT_OS_ERROR_CODES: ReadonlySet<number> = new Set([
  53, 54, 59, 64, 71, 121, 1222, 1231, 1232, 1236, 1237, 1460, 10049, 10050, 10051, 10052, 10053, 10054, 10055,
  10057, 10060, 10061, 10064, 10065, 11001, 11002, 11004, 12002, 12007, 12029, 12030, 12031, 12032,
]);

// A number after "os error" or "错误", with an optional colon; digits that run on are no code.
const OS_ERROR_CODE = /(?:os error|错误)[:：]?\s*(\d{1,5})(?!\d)/g;

/** Whether a failed connect is worth retrying: no expired sign-in, no permanent cause. */
export function isTransientConnectError(error: unknown): boolean {
  if (isAuthExpiredError(error)) return false;
  const text = errorText(error).toLowerCase();
  if (PERMANENT_FAILURE_TEXTS.some((entry) => text.includes(entry))) return false;
  if (TRANSIENT_FAILURE_TEXTS.some((entry) => text.includes(entry))) return true;
  for (const match of text.matchAll(OS_ERROR_CODE)) {
    if (TRANSIENT_OS_ERROR_CODES.has(Number(match[1]))) return true;
  }
  return false;
}

// ---------------------------------------------------------------- connect progress

export const CONNECT_MILESTONES: Readonly<Record<string, readonly [string, string]>> = {
  'process-running': ['正在准备连接', '正在配置网络'],
  'resolver-installed': ['网络配置完成', '正在连接安全网络'],
  'router-connected': ['安全网络已连接', '正在加载可用应用'],
  'services-discovered': ['应用列表已准备', '正在完成连接检查'],
  'tunnel-dns-healthy': ['连接检查完成', '正在完成最后设置'],
  'system-dns-ready': ['连接已就绪', '已完成'],
};

export interface ConnectProgress {
  milestone: string | null;
  elapsedSecs: number;
}

export const progressState = { last: null as ConnectProgress | null };

function readProgress(payload: unknown): ConnectProgress | null {
  if (!payload || typeof payload !== 'object') return null;
  const record = payload as Record<string, unknown>;
  const milestone = typeof record.milestone === 'string' ? record.milestone : null;
  const elapsed = Number(record.elapsedSecs);
  return { milestone, elapsedSecs: Number.isFinite(elapsed) && elapsed >= 0 ? Math.floor(elapsed) : 0 };
}

/** Takes a "vpn://connect-progress" payload; answers whether it became the last progress. */
export function acceptConnectProgress(payload: unknown): boolean {
  const progress = readProgress(payload);
  if (!progress) return false;
  const last = progressState.last;
  if (last && last.milestone === progress.milestone && last.elapsedSecs > progress.elapsedSecs) return false;
  progressState.last = progress;
  return true;
}

export function connectProgressText(progress: ConnectProgress | null = progressState.last): string | null {
  if (!progress) return null;
  const known = progress.milestone !== null ? CONNECT_MILESTONES[progress.milestone] : undefined;
  if (known) return `${known[0]} · ${known[1]}（${progress.elapsedSecs}s）`;
  return `正在确认隧道进程（${progress.elapsedSecs}s）`;
}

