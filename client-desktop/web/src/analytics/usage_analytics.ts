// Usage analytics: one "Application Opened" event per document load, linked to the signed-in
// user's subject after sign-in and made anonymous again after every sign-out. Only the desktop
// platforms report; nothing is captured automatically and no recording, survey, flag or remote
// script of the service is used. The only data sent: the event, the platform and the subject.
// The analytics library is loaded when the client is set up, not with the interface: nobody
// needs it to see the first page, and platforms that do not report never load it. Its slim build
// carries none of the features switched off below.
import { readShellPlatform } from '../bridge/os_info';
import { withTimeoutOrNull } from '../core/timeouts';
import { redactText } from '../errors/redact';
import { currentSessionGeneration, isCurrentSession, isSignedInSession } from '../auth/session_state';
import { readDisplayClaims } from '../devices/device_info';
import { recordClientFailure } from '../shell/failures';
import { ANALYTICS_HOST, ANALYTICS_PROJECT_KEY } from '../config/product';

export const APPLICATION_OPENED_EVENT = 'Application Opened';
export const REPORTING_PLATFORMS: readonly string[] = ['windows', 'macos'];
export const IDENTITY_CLAIMS_WAIT_MS = 5_000;

/** The settings the client is set up with: no automatic capture of any kind, no remote features. */
export const ANALYTICS_CLIENT_SETTINGS = {
  api_host: ANALYTICS_HOST,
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
} as const;

/** What this module needs of the analytics library (a recorder stands in for it in tests). */
export interface AnalyticsClient {
  init(projectKey: string, settings: typeof ANALYTICS_CLIENT_SETTINGS): void;
  register(properties: Record<string, string>): void;
  capture(event: string): void;
  identify(subject: string, personProperties: Record<string, string>): void;
  reset(): void;
}

async function loadPosthogClient(): Promise<AnalyticsClient> {
  const { default: posthog } = await import('posthog-js/dist/module.slim');
  return {
    init: (projectKey, settings) => void posthog.init(projectKey, { ...settings }),
    register: (properties) => posthog.register(properties),
    capture: (event) => void posthog.capture(event),
    identify: (subject, personProperties) => posthog.identify(subject, personProperties),
    reset: () => posthog.reset(),
  };
}

const analytics = {
  // The library's client once loaded, or the tests' stand-in.
  client: null as AnalyticsClient | null,
  initialised: false,
  setUp: null as Promise<void> | null,
  platform: '',
};

/** Replaces the analytics library and forgets the set-up (tests). */
export function setAnalyticsClientForTests(client: AnalyticsClient): void {
  analytics.client = client;
  analytics.initialised = false;
  analytics.setUp = null;
  analytics.platform = '';
}

async function setUpAnalytics(): Promise<void> {
  const platform = await readShellPlatform();
  if (analytics.initialised || !REPORTING_PLATFORMS.includes(platform)) return;
  const client = analytics.client ?? (await loadPosthogClient());
  if (analytics.initialised) return;
  analytics.client = client;
  analytics.platform = platform;
  analytics.initialised = true;
  client.init(ANALYTICS_PROJECT_KEY, ANALYTICS_CLIENT_SETTINGS);
  client.register({ platform });
  client.capture(APPLICATION_OPENED_EVENT);
}

/** Sets the client up once per document and sends "Application Opened"; later calls do nothing. */
export function initAnalytics(): Promise<void> {
  if (analytics.setUp) return analytics.setUp;
  const setUp = setUpAnalytics();
  analytics.setUp = setUp;
  return setUp;
}

/** Links later events to the person with this subject (nothing for an empty subject). */
export function identifyAnalyticsUser(subject: string): void {
  if (!analytics.initialised || !analytics.client) return;
  const trimmed = subject.trim();
  if (!trimmed) return;
  analytics.client.identify(trimmed, { platform: analytics.platform });
}

/** Identifies the signed-in user by the ID token's subject, unless the session moved on meanwhile. */
export async function syncAnalyticsIdentity(): Promise<void> {
  const generation = currentSessionGeneration();
  try {
    const claims = await withTimeoutOrNull(readDisplayClaims(), IDENTITY_CLAIMS_WAIT_MS);
    if (!isSignedInSession(generation) || !claims) return;
    const subject = claims.sub;
    if (typeof subject === 'string') identifyAnalyticsUser(subject);
  } catch (error) {
    if (!isCurrentSession(generation)) return;
    console.warn('[analytics] identity sync failed', redactText(error));
    recordClientFailure('analytics-identity', error);
  }
}

/** Makes the device anonymous again; the platform property stays. */
export function resetAnalytics(): void {
  if (!analytics.initialised || !analytics.client) return;
  analytics.client.reset();
  analytics.client.register({ platform: analytics.platform });
}
