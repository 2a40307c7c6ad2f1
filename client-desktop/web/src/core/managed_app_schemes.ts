// Schemes that a managed application link may never use: web pages, local files, script
// handlers, system settings and the dangerous system handlers. The native side refuses the same
// list (client-desktop/src/settings_commands/include/settings_commands/managed_app_links.h).
export const BLOCKED_MANAGED_APP_SCHEMES: readonly string[] = Object.freeze([
  'about',
  'blob',
  'cmd',
  'data',
  'file',
  'http',
  'https',
  'javascript',
  'mailto',
  'microsoft-edge',
  'ms-appinstaller',
  'ms-cxh',
  'ms-cxh-full',
  'ms-device-enrollment',
  'ms-msdt',
  'ms-officecmd',
  'ms-settings',
  'powershell',
  'pwsh',
  'search',
  'search-ms',
  'shell',
  'tel',
  'vbscript',
]);

const blocked = new Set(BLOCKED_MANAGED_APP_SCHEMES);

// True when the scheme (without its ":") is on the list, ignoring the case of ASCII letters only.
export function isBlockedManagedAppScheme(scheme: string): boolean {
  return blocked.has(scheme.replace(/[A-Z]/g, (letter) => letter.toLowerCase()));
}
