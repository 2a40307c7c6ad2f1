// Usage analytics: the one event per document, desktop platforms only, the identity of the
// signed-in user and the anonymous identity after a sign-out.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const platform = { value: 'windows' as string | Promise<string> };
const claims = { next: null as Promise<Record<string, unknown> | null> | null };
const failures: Array<[string, unknown]> = [];

vi.mock('../../src/bridge/os_info', () => ({ readShellPlatform: async () => platform.value }));
vi.mock('../../src/devices/device_info', () => ({ readDisplayClaims: () => claims.next ?? Promise.resolve(null) }));
vi.mock('../../src/shell/failures', () => ({
  recordClientFailure: (category: string, error: unknown) => void failures.push([category, error]),
}));

type Analytics = typeof import('../../src/analytics/usage_analytics');
let analytics: Analytics;
let state: typeof import('../../src/auth/session_state');
let calls: unknown[][];

function recorder(): import('../../src/analytics/usage_analytics').AnalyticsClient {
  return {
    init: (key, settings) => void calls.push(['init', key, settings]),
    register: (properties) => void calls.push(['register', properties]),
    capture: (event) => void calls.push(['capture', event]),
    identify: (subject, properties) => void calls.push(['identify', subject, properties]),
    reset: () => void calls.push(['reset']),
  };
}

beforeEach(async () => {
  vi.resetModules();
  vi.restoreAllMocks();
  platform.value = 'windows';
  claims.next = null;
  failures.length = 0;
  calls = [];
  analytics = await import('../../src/analytics/usage_analytics');
  state = await import('../../src/auth/session_state');
  analytics.setAnalyticsClientForTests(recorder());
});

describe('initAnalytics', () => {
  it('sets the client up once, without automatic capture or remote features, and sends one event', async () => {
    await Promise.all([analytics.initAnalytics(), analytics.initAnalytics()]);
    await analytics.initAnalytics();
    expect(calls).toEqual([
      ['init', expect.stringMatching(/^[a-z]{3}_[A-Za-z0-9]{44}$/), expect.any(Object)],
      ['register', { platform: 'windows' }],
      ['capture', 'Application Opened'],
    ]);
    expect(calls[0][2]).toMatchObject({
      defaults: '2026-05-30',
      person_profiles: 'identified_only',
      persistence: 'localStorage',
      autocapture: false,
      capture_pageview: false,
      capture_pageleave: false,
      disable_session_recording: true,
      disable_surveys: true,
      advanced_disable_flags: true,
      advanced_disable_feature_flags_on_first_load: true,
      disable_external_dependency_loading: true,
    });
    expect((calls[0][2] as { api_host: string }).api_host).toMatch(/^https:\/\//);
  });

  it.each(['linux', 'ios', ''])('stays off on platform %j: identify and reset do nothing', async (name) => {
    platform.value = name;
    await analytics.initAnalytics();
    analytics.identifyAnalyticsUser('user-1');
    analytics.resetAnalytics();
    expect(calls).toEqual([]);
  });

  it('is not retried in the document after the platform read failed', async () => {
    platform.value = Promise.reject(new Error('OS_PLATFORM_PROBE_TIMEOUT'));
    await expect(analytics.initAnalytics()).rejects.toThrow('OS_PLATFORM_PROBE_TIMEOUT');
    platform.value = 'windows';
    await expect(analytics.initAnalytics()).rejects.toThrow('OS_PLATFORM_PROBE_TIMEOUT');
    expect(calls).toEqual([]);
  });
});

describe('identity', () => {
  beforeEach(async () => {
    platform.value = 'macos';
    await analytics.initAnalytics();
    calls = [];
  });

  it('identifies by the trimmed subject with the platform; a blank subject identifies nobody', () => {
    analytics.identifyAnalyticsUser('   ');
    analytics.identifyAnalyticsUser('  sub-42 ');
    expect(calls).toEqual([['identify', 'sub-42', { platform: 'macos' }]]);
  });

  it('identifies the signed-in user by the sub claim', async () => {
    state.sessionState.signedIn = true;
    claims.next = Promise.resolve({ sub: 'sub-7', email: 'someone@corvane.example' });
    await analytics.syncAnalyticsIdentity();
    expect(calls).toEqual([['identify', 'sub-7', { platform: 'macos' }]]);
  });

  it('identifies nobody when the user signs out while the claims read is pending', async () => {
    state.sessionState.signedIn = true;
    let answer!: (value: Record<string, unknown>) => void;
    claims.next = new Promise((resolve) => (answer = resolve));
    const sync = analytics.syncAnalyticsIdentity();
    state.sessionState.signedIn = false;
    state.sessionState.sessionGeneration += 1;
    answer({ sub: 'sub-7' });
    await sync;
    expect(calls).toEqual([]);
  });

  it('gives up on claims after 5 s', async () => {
    vi.useFakeTimers();
    try {
      state.sessionState.signedIn = true;
      claims.next = new Promise(() => undefined);
      const sync = analytics.syncAnalyticsIdentity();
      await vi.advanceTimersByTimeAsync(5_000);
      await sync;
      expect(calls).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('warns and records an unexpected failure of the current session', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    state.sessionState.signedIn = true;
    analytics.setAnalyticsClientForTests({ ...recorder(), identify: () => { throw new Error('boom'); } });
    platform.value = 'windows';
    await analytics.initAnalytics();
    claims.next = Promise.resolve({ sub: 'sub-7' });
    await analytics.syncAnalyticsIdentity();
    expect(warn).toHaveBeenCalledWith('[analytics] identity sync failed', expect.stringContaining('boom'));
    expect(failures.map(([category]) => category)).toEqual(['analytics-identity']);

  });

  it('reset starts an anonymous identity and keeps the platform property', () => {
    analytics.resetAnalytics();
    expect(calls).toEqual([['reset'], ['register', { platform: 'macos' }]]);
  });
});

describe('the analytics library', () => {
  it('is loaded when a reporting platform sets the client up, never with the interface or elsewhere', async () => {
    const loaded: string[] = [];
    vi.doMock('posthog-js/dist/module.slim', () => {
      loaded.push('posthog');
      return { default: recorder() };
    });
    try {
      for (const [value, expected] of [['linux', []], ['windows', ['posthog']]] as const) {
        vi.resetModules();
        calls = [];
        loaded.length = 0;
        platform.value = value;
        const fresh = await import('../../src/analytics/usage_analytics');
        expect(loaded).toEqual([]);
        await fresh.initAnalytics();
        expect(loaded).toEqual(expected);
        expect(calls.map(([name]) => name)).toEqual(value === 'windows' ? ['init', 'register', 'capture'] : []);
      }
    } finally {
      vi.doUnmock('posthog-js/dist/module.slim');
    }
  });
});
