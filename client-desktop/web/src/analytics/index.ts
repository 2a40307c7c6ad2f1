// Plugs the usage analytics into the shell's hooks.
import { setFlowHooks } from '../shell/flow_hooks';
import { redactText } from '../errors/redact';
import { initAnalytics, resetAnalytics, syncAnalyticsIdentity } from './usage_analytics';

export function installAnalytics(): void {
  setFlowHooks({
    initAnalytics: () => {
      initAnalytics().catch((error: unknown) => {
        console.warn('[analytics] initialization failed:', redactText(error));
      });
    },
    syncAnalyticsIdentity: () => void syncAnalyticsIdentity(),
    resetAnalytics,
  });
}
