// Plugs the settings page and the environment chooser into the shell.
import { setActionHandler, setDirectHandler } from '../shell/pages';
import { loadSettingsForm, onEnvironmentTriggerClick, onSaveSettings } from './settings_page';

export function installSettingsFlows(): void {
  setActionHandler('settings-form-load', loadSettingsForm);
  setActionHandler('settings-save', onSaveSettings);
  setDirectHandler('env-switch-click', onEnvironmentTriggerClick);
}
