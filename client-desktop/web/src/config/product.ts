// Product settings of the interface. Endpoint values come from the build environment when set.

export const BUILD_VERSION = '1.0.28';

const env = import.meta.env as Record<string, string | undefined>;

function setting(name: string, fallback: string): string {
  const value = env[name];
  return typeof value === 'string' && value.trim() ? value.trim() : fallback;
}

// The desktop build passes the client's own built-in values (see client-desktop/src/web_assets);
// the fallbacks below are the same defaults for builds outside it.
/** Built-in provisioning API base URL (production). */
export const BUILTIN_PROVISION_API_URL = setting('VITE_PROVISION_API', 'https://provision.corvane.example');
/** Built-in provisioning API base URL of the test environment (port 3100). */
export const BUILTIN_TEST_PROVISION_API_URL = setting('VITE_TEST_PROVISION_API', 'https://provision-test.corvane.example:3100');
/** Built-in managed DNS domain. */
export const BUILTIN_MANAGED_DOMAIN = setting('VITE_MANAGED_DOMAIN', 'zt.corvane.example');
/** The application store's host inside the managed network. */
export const APP_STORE_HOST = setting('VITE_APP_STORE_HOST', 'appstore.zt.corvane.example');
export const WORKBUDDY_MARKETPLACE_URL = `http://${APP_STORE_HOST}/api/public/workbuddy-marketplace/corvane-skills.zip`;
/** The usage-analytics service (https) and the project's write-only ingestion key. */
export const ANALYTICS_HOST = setting('VITE_ANALYTICS_HOST', 'https://analytics.corvane.example');
export const ANALYTICS_PROJECT_KEY = setting('VITE_ANALYTICS_PROJECT_KEY', 'phc_CorvaneZuroDesktopUsage000000000000000000000');

export const OWNERSHIP_LINE = '© 2026 Corvane Group. All rights reserved.';
export const ATTRIBUTION_LINE = 'Corvane Group 信息技术部 提供支持';

export const DEBUG_STARTUP = env.VITE_DEBUG_STARTUP === '1';
