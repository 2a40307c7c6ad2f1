// The catalogue that turns error codes and characteristic words into the texts users see.
import { redactText } from './redact';

type Test = (e: string, t: string) => boolean;

const has = (text: string, ...words: string[]) => words.some((word) => text.includes(word));

const CATALOGUE: ReadonlyArray<readonly [Test, string]> = [
  [(e) => has(e, 'CV_BUDDY_INITIALIZATION_TIMEOUT'), 'VA-vozez 已安装并启动，但两次自动初始化仍未完成；Zuro 已保留修复结果，请联系技术支持。'],
  [(e) => has(e, 'CV_BUDDY_INSTALL_TIMEOUT', 'CV_BUDDY_REPAIR_TIMEOUT'), 'VA-vozez 自动下载安装超时，请检查网络；重新点击后会从安全校验流程继续。'],
  [(e) => has(e, 'CV_BUDDY_SETUP_IN_PROGRESS'), 'VA-vozez 正在后台安装或初始化，无需重复操作，请稍候。'],
  [(e) => has(e, 'CV_BUDDY_AUTO_INSTALL_UNSUPPORTED'), '当前系统暂不支持 VA-vozez 自动安装，请联系技术支持。'],
  [(e) => has(e, 'CV_BUDDY_NOT_READY'), 'VA-vozez 尚未准备完成，正在自动安装或初始化，请稍后重试。'],
  [(e, t) => has(t, 'identity_revoked') || has(e, 'revoked', '吊销'), '当前设备访问已被管理员吊销，请把设备短 ID 发给管理员恢复。'],
  [(e, t) => has(t, 'requires_reenroll') || has(e, '重新注册'), '设备身份已过期，需要重新注册后再连接。'],
  [(e) => has(e, 'ZITI_IDENTITY_RESET_FAILED'), '旧的零信任身份未能安全卸载，请重试；如持续失败请重置网络助手。'],
  // "DISCONNECT_VPN_UI_TIMEOUT" contains "CONNECT_VPN_UI_TIMEOUT"; it must reach its own row below.
  [(e) => /(?<!DIS)CONNECT_VPN_UI_TIMEOUT/.test(e), '安全连接长时间未返回，已停止本次操作；请导出诊断后重试。'],
  [(e) => has(e, 'DISCONNECT_VPN_UI_TIMEOUT'), '断开操作长时间未返回，VPN 清理状态尚未确认；请重试或重置网络助手。'],
  [(e) => has(e, 'ZITI_ENROLL_UI_TIMEOUT'), '设备身份注册超时，且未发现已保存的有效身份；请检查网络后重试。'],
  [(e) => has(e, 'HELPER_ADMIN_') && has(e, '_TIMEOUT'), '网络助手管理员操作超时，请确认 Windows 权限提示和服务状态后重试。'],
  [(e) => has(e, 'LOGOUT_NATIVE_CLEANUP_TIMEOUT'), '退出登录已完成，但本机网络清理超时；重新登录前建议重置网络助手。'],
  [(e) => has(e, 'EXTERNAL_URL_OPEN_TIMEOUT'), '系统浏览器启动较慢，链接可能稍后打开；为避免重复窗口，请稍候后再重试。'],
  [(e) => has(e, 'APP_CATALOG_TIMEOUT'), '应用列表加载超时，请检查网络后刷新页面。'],
  [(e) => has(e, 'HELPER_ADMIN_OPERATION_IN_PROGRESS'), '另一项网络助手操作正在进行，请等待完成后重试。'],
  // The helper service restart that needs an administrator: the consent prompt declined, or no
  // prompt could be raised at all.
  [(e) => has(e, 'administrator approval was declined'), '网络助手没有响应，需要管理员授权才能重启；您拒绝了 Windows 的权限提示，网络助手未重启。请重试并在提示中选择“是”。'],
  [(e) => has(e, 'Failed to request admin privileges', 'UAC elevation failed'), '未能获得 Windows 管理员权限，网络助手未能安装或重启；请重试，并在 Windows 权限提示中选择“是”。'],
  [(e) => has(e, 'APP_SETTINGS_MUTATION_IN_PROGRESS'), '另一项设置保存或环境切换正在进行，请等待完成后重试。'],
  [(e) => has(e, 'APP_SETTINGS_MUTATION_TIMEOUT'), '设置保存超时，且无法确认新配置已经生效；请重试。'],
  [(e) => has(e, 'LLM_CONFIG_OPERATION_IN_PROGRESS'), '另一项模型配置或回滚正在进行，请等待完成后重试。'],
  [(e) => has(e, 'LLM_CONFIG_RESULT_UNCONFIRMED_TIMEOUT'), '模型配置操作超时，结果尚未确认；请先检查目标配置文件，再决定是否重试。'],
  [(e) => has(e, 'DEVICE_REENROLL_OPERATION_IN_PROGRESS'), '设备身份正在重新注册，请等待完成后重试。'],
  [(e) => has(e, 'SUPPORT_EXPORT_IN_PROGRESS'), '诊断包仍在后台收集，完成后会自动打开保存位置。'],
  [(e) => has(e, 'POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE'), '身份仍然有效，但令牌同步暂时失败；请检查网络后重试。'],
  [(e) => has(e, 'LLM_ACCESS_TOKEN_UNAVAILABLE'), '私有模型访问令牌暂不可用，请检查网络后重试。'],
  [(e, t) => has(e, 'AUTH_EXPIRED') || has(t, 'unauthorized', '401') || has(e, '登录'), '登录已过期，请重新登录。'],
  [(e, t) => has(t, 'forbidden', '403') || has(e, '权限'), '当前账号或设备没有访问权限，请联系管理员确认授权。'],
  [(e, t) => has(t, 'helper') || has(e, '网络助手'), '网络助手未就绪，请在设置里重置网络助手后重试。'],
  [(e, t) => has(t, 'dns') || has(e, 'resolver'), '安全 DNS 尚未就绪，请断开后重新连接。'],
  [(e, t) => has(t, 'timeout') || has(e, 'timed out', '超时'), '连接超时，请检查网络后重试。'],
  [(_e, t) => has(t, 'network', 'request failed'), '无法连接控制服务，请检查网络或稍后重试。'],
];

export const UNKNOWN_ERROR_MESSAGE = '未知错误';

/** The Chinese message shown to the user for an error. */
export function userErrorMessage(error: unknown): string {
  const e = redactText(error, 500);
  const t = e.toLowerCase();
  for (const [test, message] of CATALOGUE) if (test(e, t)) return message;
  return e || UNKNOWN_ERROR_MESSAGE;
}
