// @vitest-environment happy-dom
// The settings read and mutations: what a save sends and expects, a late reply confirmed (or not)
// by a fresh read, one mutation at a time, a read overtaken by a mutation, the current environment.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

let transport: FakeTransport;
let settings: typeof import('../../src/settings/app_settings');
let stored: { provision_api_url: string; managed_domain: string };

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  transport = new FakeTransport();
  stored = { provision_api_url: 'https://old.example', managed_domain: 'old.example' };
  transport.answers.set('get_app_settings', () => ({ value: { ...stored } }));
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  settings = await import('../../src/settings/app_settings');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const entered = { provision_api_url: '  https://api.example.org//  ', managed_domain: ' .Corp.Example. ' };
const normalised = { provision_api_url: 'https://api.example.org', managed_domain: 'corp.example' };

describe('saveAppSettings', () => {
  it('sends the values as entered and answers what the native side stored', async () => {
    transport.answers.set('save_app_settings', { value: normalised });
    await expect(settings.saveAppSettings(entered)).resolves.toEqual(normalised);
    expect(transport.callsOf('save_app_settings')[0].args).toEqual({ settings: entered });
    expect(settings.expectedStoredSettings(entered)).toEqual(normalised);
  });

  it.each([
    ['the re-read shows the new values', true],
    ['the re-read still shows the old values', false],
  ])('a reply later than 10 s: %s', async (_name, committed) => {
    transport.answers.set('save_app_settings', () => {
      if (committed) stored = { ...normalised };
      return { defer: true };
    });
    const save = settings.saveAppSettings(entered);
    const outcome = save.then(
      (value) => ({ value }),
      (error: Error) => ({ error: error.message }),
    );
    await vi.advanceTimersByTimeAsync(10_000);
    if (committed) {
      expect(await outcome).toEqual({ value: normalised });
      expect(console.warn).toHaveBeenCalledWith('[settings] save_app_settings reply timed out after settings were committed');
    } else {
      expect(await outcome).toEqual({ error: 'APP_SETTINGS_MUTATION_TIMEOUT' });
    }
    // The command that never answered keeps the native gate shut for the next mutation.
    await expect(settings.saveAppSettings(entered)).rejects.toThrow('APP_SETTINGS_NATIVE_MUTATION_IN_PROGRESS');
  });

  it('a second save while one runs is refused at once', async () => {
    transport.answers.set('save_app_settings', { defer: true });
    const first = settings.saveAppSettings(entered);
    await expect(settings.saveAppSettings(entered)).rejects.toThrow('APP_SETTINGS_MUTATION_IN_PROGRESS');
    await vi.advanceTimersByTimeAsync(0);
    const call = transport.deferred[0];
    transport.reply(call.id, { value: normalised });
    await expect(first).resolves.toEqual(normalised);
    expect(transport.callsOf('save_app_settings')).toHaveLength(1);
  });

  it('a native validation text is the failure', async () => {
    transport.answers.set('save_app_settings', { error: 'VPN 服务地址不能包含查询参数或片段' });
    await expect(settings.saveAppSettings(entered)).rejects.toThrow('VPN 服务地址不能包含查询参数或片段');
  });
});

describe('readAppSettings', () => {
  it('a read that a mutation overtakes fails as stale; the next read asks again', async () => {
    transport.answers.set('get_app_settings', { defer: true });
    const read = settings.readAppSettings();
    await vi.advanceTimersByTimeAsync(0);
    settings.invalidateAppSettings();
    transport.reply(transport.deferred[0].id, { value: stored });
    await expect(read).rejects.toThrow('APP_SETTINGS_PROBE_STALE');
    transport.answers.set('get_app_settings', { value: stored });
    await expect(settings.readAppSettings()).resolves.toEqual(stored);
    expect(transport.callsOf('get_app_settings')).toHaveLength(2);
  });

  it('no answer within 3 s', async () => {
    transport.answers.set('get_app_settings', { defer: true });
    const read = settings.readAppSettings().catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(await read).toBe('APP_SETTINGS_PROBE_TIMEOUT');
  });
});

describe('environments', () => {
  it('switching confirms a late reply by the environment base URL', async () => {
    transport.answers.set('set_app_environment', () => {
      stored = { provision_api_url: settings.ENVIRONMENT_BASE_URLS.test, managed_domain: 'zt.example' };
      return { defer: true };
    });
    const switched = settings.switchAppEnvironment('test');
    await vi.advanceTimersByTimeAsync(10_000);
    await expect(switched).resolves.toEqual(stored);
    expect(transport.callsOf('set_app_environment')[0].args).toEqual({ environment: 'test' });
  });

  it.each([
    [() => settings.ENVIRONMENT_BASE_URLS.test, 'test'],
    [() => `${settings.ENVIRONMENT_BASE_URLS.test}/`, 'test'],
    [() => `${settings.ENVIRONMENT_BASE_URLS.test}//`, 'production'],
    [() => settings.ENVIRONMENT_BASE_URLS.production, 'production'],
    [() => 'https://elsewhere.example', 'production'],
  ])('stored base URL %# is the %s environment', (url, expected) => {
    expect(settings.currentEnvironment({ provision_api_url: url(), managed_domain: '' })).toBe(expected);
  });
});
