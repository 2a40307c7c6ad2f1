// The settings page's flows and the environment chooser, plugged into the shell once they are
// first needed (index.ts).
import { setActionHandler, setDirectHandler, type Operation } from '../shell/pages';
import type { SETTINGS_ACTIONS, SETTINGS_DIRECT_HANDLERS } from './index';
import { loadSettingsForm, onEnvironmentTriggerClick, onSaveSettings } from './settings_page';

const ACTIONS: Record<(typeof SETTINGS_ACTIONS)[number], Operation> = {
  'settings-form-load': loadSettingsForm,
  'settings-save': onSaveSettings,
};

const DIRECT_HANDLERS: Record<(typeof SETTINGS_DIRECT_HANDLERS)[number], (event: Event) => unknown> = {
  'env-switch-click': onEnvironmentTriggerClick,
};

export function installSettingsPageFlows(): void {
  for (const [name, operation] of Object.entries(ACTIONS)) setActionHandler(name, operation);
  for (const [name, handler] of Object.entries(DIRECT_HANDLERS)) setDirectHandler(name, handler);
}
