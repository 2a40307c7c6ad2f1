// The page template: seven pages and the bottom navigation, written once into `app`.
import {
  ATTRIBUTION_LINE,
  BUILTIN_MANAGED_DOMAIN,
  BUILTIN_PROVISION_API_URL,
  OWNERSHIP_LINE,
  WORKBUDDY_MARKETPLACE_URL,
} from '../config/product';
import { escapeHtml, iconHtml, loadingAnimationHtml } from './markup';

export const BRAND_ICON_SRC = './brand/cv-ui-icon.png';

function topBar(title: string): string {
  return (
    `<header class="top-bar">` +
    `<img class="top-bar-logo" src="${BRAND_ICON_SRC}" alt="" />` +
    `<span class="top-bar-title">${title}</span>` +
    `</header>`
  );
}

function profileLink(id: string, icon: string, title: string, subtitle: string): string {
  return (
    `<button id="${id}" class="profile-link" type="button">` +
    `<span class="profile-link-icon">${iconHtml(icon)}</span>` +
    `<span class="profile-link-text"><span class="profile-link-title">${title}</span>` +
    `<span class="profile-link-subtitle">${subtitle}</span></span>` +
    `${iconHtml('chevron_right')}</button>`
  );
}

function collapsibleHelp(summary: string, body: string): string {
  return `<details class="llm-help"><summary>${summary}</summary><p>${body}</p></details>`;
}

function loginPage(displayVersion: string): string {
  return `
<section id="page-login" class="page login-page">
  <div class="login-orb"></div><div class="login-orb"></div><div class="login-orb"></div>
  <div class="login-main">
    <button id="btn-login-env-switch" class="login-logo-wrap env-switch-trigger" type="button">${loadingAnimationHtml('login-logo-loader')}</button>
    <h1 class="login-app-title">Corvane Lumaro</h1>
    <p class="login-app-subtitle">智能连接，AI 赋能</p>
    <div id="login-release-banner" class="release-banner"></div>
    <div id="install-banner" class="login-install-banner">
      <span>首次使用需安装网络助手（仅需一次管理员密码）</span>
      <button id="btn-install" type="button">安装网络助手</button>
    </div>
    <button id="btn-login" class="login-action-btn requires-current-version" type="button"><span>企业单点登录</span>${iconHtml('arrow_forward_ios')}</button>
    <p class="login-sso-note">使用企业统一身份认证完成登录</p>
    <button id="btn-copy-login-url" class="login-manual-link" type="button" hidden disabled>${iconHtml('content_copy', false, 18)}<span>浏览器未打开？复制登录地址</span></button>
    <p id="login-manual-url" class="login-manual-url" hidden></p>
    <div class="login-help-links">
      <button id="btn-open-support-login" class="login-help-link" type="button">获取帮助</button>
      <button class="login-help-link" type="button">访问权限</button>
    </div>
  </div>
  <footer class="login-footer">
    <p>${escapeHtml(OWNERSHIP_LINE)}</p>
    <p>Version <span id="login-display-version">${escapeHtml(displayVersion)}</span> Build</p>
  </footer>
</section>`;
}

function homePage(): string {
  return `
<section id="page-home" class="page home-page has-nav">
  <header class="top-bar">
    <button id="btn-home-env-switch" class="top-bar-logo-trigger env-switch-trigger" type="button" aria-label="Corvane Lumaro"><img class="top-bar-logo" src="${BRAND_ICON_SRC}" alt="" /></button>
    <span class="top-bar-title">Corvane Lumaro</span>
    <button id="btn-notifications" class="top-bar-action" type="button" title="通知">${iconHtml('notifications')}</button>
  </header>
  <div class="home-content">
    <h2 id="home-welcome" class="home-welcome">开启您的Lumaro办公</h2>
    <div class="home-status"><span id="home-status-dot" class="home-status-dot"></span><span id="home-status-text">待连接至集团安全网络</span></div>
    <button id="home-model-status" class="home-model-status" type="button">${escapeHtml('模型授权待检查')}</button>
    <div id="home-release-banner" class="release-banner"></div>
    <div id="bootstrap-panel"></div>
    <div class="home-hub">
      <div class="home-hub-orbitals"></div>
      <button id="btn-hub-connect" class="home-hub-btn requires-current-version" type="button">
        <span class="home-hub-icon">${loadingAnimationHtml('hub-loader')}</span>
        <span id="hub-label" class="hub-label">开启 AI Lumaro</span>
      </button>
    </div>
    <p class="home-encrypted">${iconHtml('verified_user')}<span id="home-encrypted-text">点击开启安全连接</span></p>
    <div class="home-shortcuts">
      <div class="home-shortcuts-header">
        <h3 class="home-shortcuts-title">常用应用</h3>
        <button id="btn-view-all-apps" type="button">全部${iconHtml('chevron_right')}</button>
      </div>
      <div id="home-shortcuts-grid" class="home-shortcuts-grid"><p class="home-shortcut-empty">正在加载应用…</p></div>
    </div>
  </div>
</section>`;
}

function appsPage(): string {
  return `
<section id="page-apps" class="page apps-page has-nav">
  ${topBar('应用中心')}
  <div class="apps-content">
    <div class="apps-hero">
      <h2 class="apps-hero-title">连接智慧，驱动协同</h2>
      <p class="apps-hero-desc">发现并打开经过安全验证的企业应用</p>
    </div>
    <label class="apps-search">${iconHtml('search')}<input class="apps-search-input" type="search" placeholder="搜索应用..." /></label>
    <div id="apps-categories" class="apps-categories"><button class="apps-category-btn active" data-cat="all" type="button">全部应用</button></div>
    <div id="apps-grid" class="apps-grid">
      <div id="app-card-loading" class="app-card app-card-coming">
        ${loadingAnimationHtml('card-loader')}
        <p class="app-card-name">正在加载应用…</p>
        <p class="app-card-desc">从企业应用目录加载授权应用</p>
      </div>
    </div>
  </div>
</section>`;
}

function profilePage(): string {
  return `
<section id="page-profile" class="page profile-page has-nav">
  ${topBar('我的')}
  <div class="profile-content">
    <div class="profile-card">
      <div id="profile-avatar" class="profile-avatar">本</div>
      <div class="profile-identity"><p id="profile-name" class="profile-name">本机设备</p><p id="profile-email" class="profile-email">待连接至集团安全网络</p></div>
    </div>
    <h3 class="profile-section-title">设备与连接</h3>
    <div class="profile-links">
      ${profileLink('btn-profile-settings', 'tune', '连接偏好设置', 'VPN 服务地址、域名分流')}
      ${profileLink('btn-profile-llm', 'neurology', '私有模型', '为 OpenCode、WorkBuddy、VA-vozez 配置集团 AI')}
      ${profileLink('btn-profile-devices', 'devices', '本机设备与支持信息', '查看设备状态、身份信息与重注册')}
    </div>
    <h3 class="profile-section-title">系统信息</h3>
    <div class="profile-links">
      ${profileLink('btn-profile-about', 'info', '关于 CV Lumaro', '版本信息与许可协议')}
    </div>
    <button id="btn-logout" class="profile-logout-btn" type="button">${iconHtml('logout')}<span>退出登录</span></button>
    <p class="profile-footer">${escapeHtml(ATTRIBUTION_LINE)}</p>
  </div>
</section>`;
}

function settingsPage(): string {
  return `
<section id="page-settings" class="page settings-page">
  <header class="settings-header">
    <button id="btn-settings-back" class="settings-back-btn" type="button">${iconHtml('arrow_back')}</button>
    <h2 class="settings-title">连接设置</h2>
  </header>
  <div class="settings-content">
    <p class="settings-intro">只保留最基础的网络配置，保存后立即生效。若 VPN 已连接，新的域名分流配置会在下次重连时应用。</p>
    <div class="settings-card">
      <label class="settings-field">
        <span class="settings-label">VPN 服务地址</span>
        <input id="settings-provision-api-url" type="url" placeholder="${escapeHtml(BUILTIN_PROVISION_API_URL)}" />
        <span class="settings-help">用于设备注册、设备列表、心跳同步等接口请求。</span>
      </label>
      <label class="settings-field">
        <span class="settings-label">管理域名</span>
        <input id="settings-managed-domain" type="text" placeholder="${escapeHtml(BUILTIN_MANAGED_DOMAIN)}" />
        <span class="settings-help">连接时会为该域名启用分流 DNS。示例：${escapeHtml(BUILTIN_MANAGED_DOMAIN)}</span>
      </label>
      <button id="btn-save-settings" class="settings-save-btn" type="button">保存设置</button>
    </div>
    <div class="settings-danger-card">
      <h3 class="settings-danger-title">${iconHtml('build')} 网络助手诊断</h3>
      <p class="settings-danger-intro">如果 VPN 无法连接、DNS 分流失效，或助手进程出现异常，可以使用下方操作重置系统组件。重置后需重新连接以完成设备注册。</p>
      <button id="btn-reinstall-helper" class="settings-danger-btn" type="button">重置网络助手</button>
    </div>
  </div>
</section>`;
}

function copyRow(label: string, codeId: string, initial: string, buttonId: string, buttonText: string): string {
  return (
    `<div class="llm-copy-row"><span class="llm-copy-label">${label}</span>` +
    `<code id="${codeId}">${initial}</code>` +
    `<button id="${buttonId}" class="llm-small-btn" type="button">${buttonText}</button></div>`
  );
}

function llmPage(): string {
  return `
<section id="page-llm" class="page settings-page llm-page">
  <header class="settings-header">
    <button id="btn-llm-back" class="settings-back-btn" type="button">${iconHtml('arrow_back')}</button>
    <h2 class="settings-title">私有模型</h2>
  </header>
  <div class="settings-content">
    <div class="llm-hero">
      ${iconHtml('neurology', true, 34)}
      <div><h3 class="llm-hero-title">集团 LLM 安全接入</h3>
      <p class="llm-hero-text">模型请求通过本机代理和企业零信任网络转发。客户端不会保存服务器 Key，也不会看到 GPU 或 Bifrost 地址。</p></div>
    </div>
    <div id="llm-proxy-status" class="llm-status">正在检查…</div>
    <p class="llm-group-label">模型服务</p>
    <div class="llm-card">
      <h4 class="llm-card-title">账号可用模型</h4>
      ${collapsibleHelp('查看使用说明', '每个应用可独立选择模型和思考模式，互不影响。验证操作会读取当前账号已授权的模型列表。')}
      <div id="llm-models" class="llm-models">点击“验证模型”读取当前账号可用模型</div>
      <div class="llm-actions">
        <button id="btn-llm-verify" type="button">验证模型</button>
        <button id="btn-llm-authorize" type="button">仅修复模型授权</button>
        <button id="btn-llm-copy-login" type="button">复制授权链接</button>
      </div>
    </div>
    <p class="llm-group-label">应用配置</p>
    <div class="llm-card">
      <div class="llm-tool-row">
        <div class="llm-tool-text"><h4 class="llm-tool-title">OpenCode</h4><p id="llm-opencode-result" class="llm-tool-result">模型尚未配置</p></div>
        <div class="llm-tool-actions">
          <button id="btn-llm-configure-opencode" type="button">配置</button>
          <button id="btn-llm-rollback-opencode" type="button" hidden>恢复</button>
        </div>
      </div>
      <div class="llm-tool-row">
        <div class="llm-tool-text"><h4 class="llm-tool-title">WorkBuddy</h4>
          <p id="llm-workbuddy-result" class="llm-tool-result">模型尚未配置</p>
          <p id="mcp-workbuddy-result" class="llm-tool-result">MCP 尚未配置</p></div>
        <div class="llm-tool-actions">
          <button id="btn-llm-configure-workbuddy" type="button">模型</button>
          <button id="btn-mcp-configure-workbuddy" type="button">MCP</button>
          <button id="btn-llm-rollback-workbuddy" type="button" hidden>恢复模型</button>
          <button id="btn-mcp-rollback-workbuddy" type="button" hidden>恢复 MCP</button>
        </div>
      </div>
      <div class="llm-tool-row">
        <div class="llm-tool-text"><h4 class="llm-tool-title">VA-vozez</h4><p id="llm-dsh-result" class="llm-tool-result">一键自动安装、初始化并配置模型与 MCP</p></div>
        <div class="llm-tool-actions">
          <button id="btn-llm-configure-dsh" type="button">一键配置</button>
          <button id="btn-llm-rollback-dsh" type="button" hidden>恢复</button>
        </div>
      </div>
    </div>
    <p class="llm-group-label">WorkBuddy Skill 市场</p>
    <div class="llm-card">
      <h4 class="llm-card-title">集团 Skill 市场</h4>
      ${collapsibleHelp('查看更新机制', '市场 ZIP 不是定时生成。App Store 中任一适用于 WorkBuddy 的 Skill 发布、上架、下架或版本变化后，下一次请求会立即按最新已发布版本重建 ZIP 和 ETag。检测到可用的 WorkBuddy CLI 和 Node.js 时可自动添加或更新；否则请直接复制地址到 WorkBuddy 的“添加市场”页面。')}
      ${copyRow('手动添加地址（Windows/macOS 通用）', 'workbuddy-marketplace-url', escapeHtml(WORKBUDDY_MARKETPLACE_URL), 'btn-copy-workbuddy-marketplace-url', '复制地址')}
      <p id="marketplace-workbuddy-result" class="llm-tool-result">集团 Skill 市场尚未配置</p>
      <button id="btn-marketplace-configure-workbuddy" type="button">一键添加 / 更新 Skill 市场</button>
    </div>
    <p class="llm-group-label">手动接入</p>
    <div class="llm-card">
      <h4 class="llm-card-title">其他工具配置</h4>
      ${collapsibleHelp('查看使用说明', '可复制模型地址、临时本机凭据或标准 MCP JSON 到其他支持 OpenAI-compatible API / MCP stdio 的工具。MCP 启动器路径由当前安装位置动态生成。')}
      ${copyRow('Base URL', 'llm-base-url', '加载中…', 'btn-copy-llm-url', '复制')}
      ${copyRow('API Key（仅本机有效）', 'llm-local-capability', '加载中…', 'btn-copy-llm-key', '复制')}
      <div class="llm-code-header"><span>MCP JSON</span><button id="btn-copy-mcp-json" class="llm-small-btn" type="button">复制代码</button></div>
      <pre id="mcp-config-code" class="llm-code">正在解析当前安装路径…</pre>
    </div>
    <div class="llm-security-note">${iconHtml('shield_lock')}<div><strong>安全边界</strong><p>退出登录、设备撤销、模型撤权、限流或熔断会由服务端立即生效；拥塞时不会自动转发到公网模型。</p></div></div>
  </div>
</section>`;
}

function devicesPage(): string {
  return `
<section id="page-devices" class="page devices-page">
  <header class="settings-header">
    <button id="btn-devices-back" class="settings-back-btn" type="button">${iconHtml('arrow_back')}</button>
    <div><p class="devices-kicker">设备身份</p><h2 class="settings-title">当前 Ziti 身份</h2></div>
  </header>
  <div class="settings-content">
    <div id="device-list"><p class="empty-state">加载中...</p></div>
  </div>
</section>`;
}

function bottomNav(): string {
  const item = (page: string, icon: string, label: string) =>
    `<button class="nav-item" data-page="${page}" type="button">` +
    `<span class="nav-icon nav-icon-outlined">${iconHtml(icon)}</span>` +
    `<span class="nav-icon nav-icon-filled">${iconHtml(icon, true)}</span>` +
    `<span class="nav-label">${label}</span></button>`;
  return `
<nav id="bottom-nav" class="bottom-nav hidden">
  ${item('home', 'hub', '首页')}${item('apps', 'apps', '应用')}${item('profile', 'person', '我的')}
</nav>`;
}

export function pageTemplate(displayVersion: string): string {
  return [loginPage(displayVersion), homePage(), appsPage(), profilePage(), settingsPage(), llmPage(), devicesPage(), bottomNav()].join('\n');
}
