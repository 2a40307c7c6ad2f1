// The connection settings form, the hidden environment chooser behind five clicks on a logo, and
// the environment switch, which ends the sign-in on the spot because sessions, tokens and the
// device identity belong to one environment.
import { clearBrowserTokens, pageControl } from '../auth/identity_client';
import { forgetSessionTokens, resetSessionState, stopAuthLifecycleTimer } from '../auth/session';
import { sessionState } from '../auth/session_state';
import { stopDashboardPolling } from '../auth/startup';
import { forgetDisplayClaims } from '../devices/device_info';
import { showInfoDialog } from '../releases/info_dialog';
import { redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { clearSessionStorage, recordClientFailure } from '../shell/failures';
import { flowHooks } from '../shell/flow_hooks';
import { escapeHtml } from '../shell/markup';
import { showPage } from '../shell/pages';
import { showToast } from '../shell/toast';
import { runUserAction } from '../shell/wrappers';
import { finalizeBrowserClear, pendingTokenRequests } from '../session_end/logout';
import {
  currentEnvironment,
  ENVIRONMENT_BASE_URLS,
  readAppSettings,
  saveAppSettings,
  switchAppEnvironment,
  type AppEnvironment,
  type AppSettings,
} from './app_settings';

export const ENV_TRIGGER_CLICKS = 5;
export const ENV_TRIGGER_RESET_MS = 1_800;
const SAVE_LABEL = '保存设置';

const input = (id: string) => document.getElementById(id) as HTMLInputElement | null;

function fillInputs(settings: AppSettings): void {
  const url = input('settings-provision-api-url');
  const domain = input('settings-managed-domain');
  if (url) url.value = settings.provision_api_url ?? '';
  if (domain) domain.value = settings.managed_domain ?? '';
}

export async function loadSettingsForm(): Promise<void> {
  try {
    fillInputs(await readAppSettings());
  } catch (error) {
    recordClientFailure('settings-read', error);
    showToast(`读取设置失败: ${userErrorMessage(error)}`, true);
  }
}

export async function onSaveSettings(): Promise<void> {
  const button = document.getElementById('btn-save-settings') as HTMLButtonElement | null;
  const entered = {
    provision_api_url: input('settings-provision-api-url')?.value.trim() ?? '',
    managed_domain: input('settings-managed-domain')?.value.trim() ?? '',
  };
  if (button) {
    button.disabled = true;
    button.textContent = '保存中...';
  }
  try {
    fillInputs(await saveAppSettings(entered));
    showToast('设置已保存');
  } catch (error) {
    recordClientFailure('settings-save', error);
    showToast(`保存失败: ${userErrorMessage(error)}`, true);
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = SAVE_LABEL;
    }
  }
}

// ---------------------------------------------------------------- the hidden environment chooser

const trigger = { count: 0, timer: null as ReturnType<typeof setTimeout> | null };

/** One click on a logo: the fifth within 1.8 s of each previous one opens the chooser. */
export function onEnvironmentTriggerClick(): void {
  if (trigger.timer !== null) clearTimeout(trigger.timer);
  trigger.count += 1;
  if (trigger.count >= ENV_TRIGGER_CLICKS) {
    trigger.count = 0;
    trigger.timer = null;
    runUserAction('environment-dialog', openEnvironmentDialog);
    return;
  }
  trigger.timer = setTimeout(() => {
    trigger.count = 0;
    trigger.timer = null;
  }, ENV_TRIGGER_RESET_MS);
}

const ENVIRONMENT_LABELS: Readonly<Record<AppEnvironment, string>> = { production: '生产环境', test: '测试环境' };

export async function openEnvironmentDialog(): Promise<void> {
  let settings: AppSettings;
  try {
    settings = await readAppSettings();
  } catch (error) {
    showToast(`读取环境失败: ${userErrorMessage(error)}`, true);
    return;
  }
  const current = currentEnvironment(settings);
  const option = (environment: AppEnvironment) =>
    `<button class="environment-option${environment === current ? ' active' : ''}" data-env="${environment}" type="button"><span class="environment-option-label">${ENVIRONMENT_LABELS[environment]}</span><span class="environment-option-url">${escapeHtml(ENVIRONMENT_BASE_URLS[environment])}</span></button>`;
  showInfoDialog('环境选择', `<div class="environment-options">${option('production')}${option('test')}</div>`);
  document.querySelectorAll<HTMLButtonElement>('#app-dialog .environment-option').forEach((button) => {
    button.addEventListener('click', () => {
      const environment = button.dataset.env === 'test' ? 'test' : 'production';
      runUserAction('environment-switch', () => runEnvironmentSwitch(environment));
    });
  });
}

function setOptionsDisabled(disabled: boolean): void {
  document.querySelectorAll<HTMLButtonElement>('#app-dialog .environment-option').forEach((button) => {
    button.disabled = disabled;
  });
}

/** Stores the environment, then signs out here and natively; reloads when the clean-up is unconfirmed. */
export async function runEnvironmentSwitch(environment: AppEnvironment): Promise<void> {
  setOptionsDisabled(true);
  let settings: AppSettings;
  try {
    settings = await switchAppEnvironment(environment);
  } catch (error) {
    showToast(`切换失败: ${userErrorMessage(error)}`, true);
    setOptionsDisabled(false);
    return;
  }
  sessionState.signedIn = false;
  const pending = pendingTokenRequests();
  flowHooks.cancelConnectAttempts();
  resetSessionState();
  flowHooks.resetTunnelHealth();
  stopDashboardPolling();
  flowHooks.renderDisconnectedState();
  showPage('login');
  flowHooks.renderReleaseBanners();
  stopAuthLifecycleTimer();
  forgetSessionTokens();
  forgetDisplayClaims();
  const browserCleared = await clearBrowserTokens('LOGTO_ENVIRONMENT_CLEAR_TIMEOUT');
  try {
    await flowHooks.runNativeLogout();
  } catch (error) {
    console.warn('[auth] local logout failed during environment switch:', redactText(error));
  }
  let reload: boolean;
  try {
    reload = await finalizeBrowserClear(pending, browserCleared);
  } catch (error) {
    recordClientFailure('environment-switch-finalize', error);
    reload = true;
  }
  clearSessionStorage('environment-switch');
  fillInputs(settings);
  document.getElementById('app-dialog')?.remove();
  showToast(environment === 'production' ? '已切换到生产环境' : '已切换到测试环境');
  if (reload) pageControl.reload();
}
