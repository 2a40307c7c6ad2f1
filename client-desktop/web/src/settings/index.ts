// The settings page and the environment chooser behind the logos. Their flows (settings_flows.ts)
// are loaded when the page is first shown or one of the names below is first called.
import './settings.css';
import { installLazyFlows } from '../shell/lazy_flows';

export const SETTINGS_ACTIONS = ['settings-form-load', 'settings-save'] as const;
export const SETTINGS_DIRECT_HANDLERS = ['env-switch-click'] as const;

export function installSettingsFlows(): void {
  installLazyFlows({
    name: 'settings',
    load: async () => (await import('./settings_flows')).installSettingsPageFlows(),
    pages: ['settings'],
    actions: SETTINGS_ACTIONS,
    direct: SETTINGS_DIRECT_HANDLERS,
  });
}
