import { describe, expect, it } from 'vitest';
import { errorText } from '../../src/errors/error_text';
import { describeRuntimeError, isStaleAuthError, redactText } from '../../src/errors/redact';
import { userErrorMessage } from '../../src/errors/user_messages';

const JWT = 'eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwYWJjZGVmIn0.c2lnbmF0dXJlc2lnbmF0dXJlc2ln';

describe('redactText', () => {
  it.each([
    ['url with credentials and code', 'GET https://alice:s3cret@idp.example.com/cb?code=abc123&lang=zh failed',
      'GET https://[redacted]@idp.example.com/cb?code=[redacted]&lang=zh failed'],
    ['authorization header', 'Authorization: Bearer abc.def-123, next', 'Authorization: [redacted], next'],
    ['proxy authorization basic', 'proxy-authorization=Basic dXNlcjpwYXNz;', 'proxy-authorization=[redacted];'],
    ['json refresh token', '{"refresh_token":"rt-value","ok":1}', '{"refresh_token":[redacted],"ok":1}'],
    ['key without underscore and single quotes', "accessToken: 'abc' password=hunter2&x", 'accessToken: [redacted] password=[redacted]&x'],
    ['three-part token', `token ${JWT} end`, 'token [token] end'],
    ['cookie line', 'Set-Cookie: sid=1; HttpOnly\nnext line', 'Set-Cookie: [redacted] next line'],
    ['profile path with a following component', 'C:\\Users\\Alice\\AppData\\x.log', 'C:\\Users\\[user]\\AppData\\x.log'],
    ['profile path ending in the user folder', 'd:\\users\\Alice', 'd:\\users\\Alice'],
    ['local capability', `base_url=http://127.0.0.1:17631 key cvlink_${'Ab9_'.repeat(20)} end`,
      'base_url=http://127.0.0.1:17631 key cvlink_[redacted] end'],
    ['control characters', 'a\r\n\tb\u0000\u007fc', 'a b c'],
    ['pem block removes the rest', 'x -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- tail',
      'x -----BEGIN RSA PRIVATE KEY----- [redacted]'],
    ['state and assertion query values', 'https://h/p?state=xyz&assertion=q w', 'https://h/p?state=[redacted]&assertion=[redacted] w'],
  ])('%s', (_name, input, expected) => {
    expect(redactText(input)).toBe(expected);
  });

  it('cuts to a working window before the patterns and to the limit after them', () => {
    // Limit 10: the window is 10 * 4 + 1024 = 1064 characters, which ends inside the user folder,
    // so the profile-path pattern (it needs the "\\" after the folder) cannot match.
    const profile = 'C:\\Users\\' + 'A'.repeat(1100) + '\\x';
    expect(redactText(profile, 10)).toBe('C:\\Users\\A');
    // The same path inside the window is redacted.
    expect(redactText('C:\\Users\\' + 'A'.repeat(1000) + '\\x', 10)).toBe('C:\\Users\\[');
  });

  it.each([
    [0, ''],
    [-3, ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
    [3.9, 'abc'],
  ])('limit %s', (limit, expected) => {
    expect(redactText('abcdef', limit)).toBe(expected);
  });

  it('reads any error value and never throws', () => {
    const hostile = {
      get message(): string {
        throw new Error('no');
      },
    };
    expect(errorText(new Error('m'))).toBe('m');
    expect(errorText(42)).toBe('42');
    expect(errorText(null)).toBe('');
    expect(errorText({ message: null, toString: () => 'obj' })).toBe('obj');
    expect(redactText(hostile)).toBe('[unprintable error]');
    expect(redactText('x'.repeat(20000), 20000)).toHaveLength(16384);
    expect(isStaleAuthError(new Error('AUTH_OPERATION_STALE: generation 3'))).toBe(true);
    expect(isStaleAuthError('AUTH_EXPIRED')).toBe(false);
  });

  it('describes runtime errors with their position', () => {
    expect(describeRuntimeError(new Error('boom'), 'ignored', 12, 4)).toBe('boom at 12:4');
    expect(describeRuntimeError(null, 'msg', -1, 1.5)).toBe('msg at 0:0');
    expect(describeRuntimeError(undefined, undefined, 3, 3)).toBe('unknown runtime error at 3:3');
    expect(describeRuntimeError('', null, 1, 1)).toBe('unknown runtime error at 1:1');
    expect(describeRuntimeError('e'.repeat(5000), null, 1, 1)).toBe(`${'e'.repeat(1900)} at 1:1`);
  });
});

describe('userErrorMessage', () => {
  it.each([
    ['CV_BUDDY_INITIALIZATION_TIMEOUT', 'VA-vozez 已安装并启动，但两次自动初始化仍未完成；Zuro 已保留修复结果，请联系技术支持。'],
    ['CV_BUDDY_REPAIR_TIMEOUT', 'VA-vozez 自动下载安装超时，请检查网络；重新点击后会从安全校验流程继续。'],
    ['CV_BUDDY_SETUP_IN_PROGRESS', 'VA-vozez 正在后台安装或初始化，无需重复操作，请稍候。'],
    ['CV_BUDDY_AUTO_INSTALL_UNSUPPORTED', '当前系统暂不支持 VA-vozez 自动安装，请联系技术支持。'],
    ['CV_BUDDY_NOT_READY', 'VA-vozez 尚未准备完成，正在自动安装或初始化，请稍后重试。'],
    ['certificate revoked', '当前设备访问已被管理员吊销，请把设备短 ID 发给管理员恢复。'],
    ['IDENTITY_REVOKED', '当前设备访问已被管理员吊销，请把设备短 ID 发给管理员恢复。'],
    ['REQUIRES_REENROLL', '设备身份已过期，需要重新注册后再连接。'],
    ['ZITI_IDENTITY_RESET_FAILED', '旧的零信任身份未能安全卸载，请重试；如持续失败请重置网络助手。'],
    ['CONNECT_VPN_UI_TIMEOUT', '安全连接长时间未返回，已停止本次操作；请导出诊断后重试。'],
    ['connect_vpn: CONNECT_VPN_UI_TIMEOUT after DISCONNECT_VPN_UI_TIMEOUT', '安全连接长时间未返回，已停止本次操作；请导出诊断后重试。'],
    ['DISCONNECT_VPN_UI_TIMEOUT', '断开操作长时间未返回，VPN 清理状态尚未确认；请重试或重置网络助手。'],
    ['ZITI_ENROLL_UI_TIMEOUT', '设备身份注册超时，且未发现已保存的有效身份；请检查网络后重试。'],
    ['HELPER_ADMIN_INSTALL_TIMEOUT', '网络助手管理员操作超时，请确认 Windows 权限提示和服务状态后重试。'],
    ['LOGOUT_NATIVE_CLEANUP_TIMEOUT', '退出登录已完成，但本机网络清理超时；重新登录前建议重置网络助手。'],
    ['EXTERNAL_URL_OPEN_TIMEOUT', '系统浏览器启动较慢，链接可能稍后打开；为避免重复窗口，请稍候后再重试。'],
    ['APP_CATALOG_TIMEOUT', '应用列表加载超时，请检查网络后刷新页面。'],
    ['HELPER_ADMIN_OPERATION_IN_PROGRESS', '另一项网络助手操作正在进行，请等待完成后重试。'],
    ['The Windows helper service is not responding and only an administrator may restart it: the administrator approval was declined, so the helper was not restarted. Try again and approve the Windows prompt.',
      '网络助手没有响应，需要管理员授权才能重启；您拒绝了 Windows 的权限提示，网络助手未重启。请重试并在提示中选择“是”。'],
    ['Failed to request admin privileges', '未能获得 Windows 管理员权限，网络助手未能安装或重启；请重试，并在 Windows 权限提示中选择“是”。'],
    ['UAC elevation failed: restart Windows helper service timed out after 190000ms and was terminated',
      '未能获得 Windows 管理员权限，网络助手未能安装或重启；请重试，并在 Windows 权限提示中选择“是”。'],
    ['APP_SETTINGS_MUTATION_IN_PROGRESS', '另一项设置保存或环境切换正在进行，请等待完成后重试。'],
    ['APP_SETTINGS_MUTATION_TIMEOUT', '设置保存超时，且无法确认新配置已经生效；请重试。'],
    ['LLM_CONFIG_OPERATION_IN_PROGRESS', '另一项模型配置或回滚正在进行，请等待完成后重试。'],
    ['LLM_CONFIG_RESULT_UNCONFIRMED_TIMEOUT', '模型配置操作超时，结果尚未确认；请先检查目标配置文件，再决定是否重试。'],
    ['DEVICE_REENROLL_OPERATION_IN_PROGRESS', '设备身份正在重新注册，请等待完成后重试。'],
    ['SUPPORT_EXPORT_IN_PROGRESS', '诊断包仍在后台收集，完成后会自动打开保存位置。'],
    ['POST_LOGIN_TOKEN_SYNC_TEMPORARY_FAILURE', '身份仍然有效，但令牌同步暂时失败；请检查网络后重试。'],
    ['LLM_ACCESS_TOKEN_UNAVAILABLE', '私有模型访问令牌暂不可用，请检查网络后重试。'],
    ['AUTH_EXPIRED', '登录已过期，请重新登录。'],
    ['HTTP 401: Unauthorized', '登录已过期，请重新登录。'],
    ['Forbidden', '当前账号或设备没有访问权限，请联系管理员确认授权。'],
    ['Failed to connect to helper pipe: gone', '网络助手未就绪，请在设置里重置网络助手后重试。'],
    ['DNS not healthy', '安全 DNS 尚未就绪，请断开后重新连接。'],
    ['CV_BUDDY_STATUS_TIMEOUT', '连接超时，请检查网络后重试。'],
    ['read timed out', '连接超时，请检查网络后重试。'],
    ['TypeError: Network request failed', '无法连接控制服务，请检查网络或稍后重试。'],
    ['VPN 服务地址不能为空', 'VPN 服务地址不能为空'],
    ['', '未知错误'],
  ])('%s', (error, message) => {
    expect(userErrorMessage(new Error(error))).toBe(message);
  });

  it('maps the redacted text, so secrets never reach the user', () => {
    expect(userErrorMessage('bad request password=hunter2')).toBe('bad request password=[redacted]');
  });
});
