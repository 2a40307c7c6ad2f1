// The service settings kept by the native side (provisioning API base URL, managed DNS domain):
// one shared read that a mutation makes stale, and the mutations that survive a late reply by
// re-reading and comparing.
import { invoke } from '../bridge/native_bridge';
import { invalidateProbes, readProbe } from '../bridge/connection_commands';
import { BUILTIN_PROVISION_API_URL, BUILTIN_TEST_PROVISION_API_URL } from '../config/product';
import { ExclusiveRunner } from '../core/gates';
import { codeError, confirmOnTimeout, withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';

export interface AppSettings {
  provision_api_url: string;
  managed_domain: string;
}

export type AppEnvironment = 'production' | 'test';

export const ENVIRONMENT_BASE_URLS: Readonly<Record<AppEnvironment, string>> = {
  production: BUILTIN_PROVISION_API_URL,
  test: BUILTIN_TEST_PROVISION_API_URL,
};

export const APP_SETTINGS_MUTATION_TIMEOUT_MS = 10_000;
export const APP_SETTINGS_MUTATION_TIMEOUT = 'APP_SETTINGS_MUTATION_TIMEOUT';

const settingsState = { readGeneration: 0 };
const settingsGate = new ExclusiveRunner();
const nativeMutationGate = new ExclusiveRunner();

/** Raises the read generation and forgets the read in flight. */
export function invalidateAppSettings(): void {
  settingsState.readGeneration += 1;
  invalidateProbes(['appSettings']);
}

/**
 * The current settings through the shared read (joined while younger than 5 s, 3 s bound). A read
 * overtaken by a mutation fails with "APP_SETTINGS_PROBE_STALE" instead of answering old values.
 */
export async function readAppSettings(): Promise<AppSettings> {
  const generation = settingsState.readGeneration;
  const settings = await readProbe<AppSettings>('appSettings');
  if (generation !== settingsState.readGeneration) throw codeError('APP_SETTINGS_PROBE_STALE');
  return settings;
}

/** Runs one settings command; a reply later than 10 s counts when a fresh read shows `applied`. */
export async function mutateAppSettings(
  command: string,
  args: Record<string, unknown>,
  applied: (settings: AppSettings) => boolean,
): Promise<AppSettings> {
  return settingsGate.run(async () => {
    invalidateAppSettings();
    try {
      let confirmed: AppSettings | null = null;
      let readFailure: unknown = null;
      const answer = await confirmOnTimeout(
        args,
        (value) => {
          const call = nativeMutationGate.run(() => invoke<AppSettings>(command, value), 'APP_SETTINGS_NATIVE_MUTATION_IN_PROGRESS');
          return withTimeout(call, APP_SETTINGS_MUTATION_TIMEOUT_MS, APP_SETTINGS_MUTATION_TIMEOUT);
        },
        (error) => errorText(error) === APP_SETTINGS_MUTATION_TIMEOUT,
        async () => {
          invalidateAppSettings();
          let settings: AppSettings;
          try {
            settings = await readAppSettings();
          } catch (error) {
            readFailure = error;
            throw error;
          }
          if (!applied(settings)) return false;
          confirmed = settings;
          console.warn(`[settings] ${command} reply timed out after settings were committed`);
          return true;
        },
      ).catch((error: unknown) => {
        // A confirming read that failed ends the mutation with its own error.
        throw readFailure ?? error;
      });
      const result = answer ?? confirmed;
      if (!result) throw codeError('APP_SETTINGS_RECONCILIATION_MISSING');
      return result;
    } finally {
      invalidateAppSettings();
    }
  }, 'APP_SETTINGS_MUTATION_IN_PROGRESS');
}

/** The values the native side stores for what was entered. */
export function expectedStoredSettings(entered: AppSettings): AppSettings {
  return {
    provision_api_url: entered.provision_api_url.trim().replace(/\/+$/, ''),
    managed_domain: entered.managed_domain.trim().replace(/^\.+|\.+$/g, '').toLowerCase(),
  };
}

export function saveAppSettings(entered: AppSettings): Promise<AppSettings> {
  const expected = expectedStoredSettings(entered);
  return mutateAppSettings(
    'save_app_settings',
    { settings: { provision_api_url: entered.provision_api_url, managed_domain: entered.managed_domain } },
    (stored) => stored.provision_api_url === expected.provision_api_url && stored.managed_domain === expected.managed_domain,
  );
}

export function switchAppEnvironment(environment: AppEnvironment): Promise<AppSettings> {
  const baseUrl = ENVIRONMENT_BASE_URLS[environment];
  return mutateAppSettings('set_app_environment', { environment }, (stored) => stored.provision_api_url === baseUrl);
}

/** The environment whose base URL is stored (one trailing "/" tolerated); anything else is production. */
export function currentEnvironment(settings: AppSettings | null | undefined): AppEnvironment {
  const stored = typeof settings?.provision_api_url === 'string' ? settings.provision_api_url.replace(/\/$/, '') : '';
  return stored === ENVIRONMENT_BASE_URLS.test ? 'test' : 'production';
}
