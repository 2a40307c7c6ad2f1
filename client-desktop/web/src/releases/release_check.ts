// The release check: the release service's policy for this platform and version, and the window
// shell's updater, merged into the page's release status. One check runs at a time; callers share
// it, and a forced request that arrives meanwhile is repeated once the check ends incomplete.
import { scheduleForegroundCheck } from '../auth/startup';
import { isInteractiveWorkBusy } from '../auth/session_state';
import { invoke, isClientReplaced } from '../bridge/native_bridge';
import { CapacityLimiter } from '../core/gates';
import { CachedSingleFlight } from '../core/single_flight';
import { type Clock, codeError, systemClock, withAbortTimeout, withTimeout } from '../core/timeouts';
import { redactText } from '../errors/redact';
import { discardBody, readBoundedJson } from '../http/body';
import { API_FETCH_OPTIONS, isReleaseCheckDue } from '../http/rules';
import { releaseState, renderReleaseBanners, displayVersion, type ReleasePolicy, type UpdatePackage } from './release_status';

const env = import.meta.env as Record<string, string | undefined>;
/** The release service: the production provisioning service unless the build names another. */
export const RELEASE_SERVICE_URL = (env.VITE_RELEASE_SERVICE_URL?.trim() || env.VITE_PROVISION_API?.trim() || 'https://provision.corvane.example').replace(/\/+$/, '');

export const RELEASE_POLICY_TIMEOUT_MS = 5_000;
export const RELEASE_POLICY_BODY_LIMIT = 1024 * 1024;
export const UPDATER_CHECK_TIMEOUT_MS = 8_000;
export const UPDATER_CHECK_CACHE_MS = 120_000;
export const UPDATER_CHECK_COMMAND = 'plugin:updater|check';

const check = {
  lastAttemptAt: 0,
  lastSuccessAt: 0,
  running: null as Promise<ReleasePolicy | null> | null,
  forceRequested: false,
  policyAbort: null as AbortController | null,
};
let clock: Clock = systemClock;
const policyLimiter = new CapacityLimiter(1, 'RELEASE_POLICY_REQUEST_STILL_PENDING');
let updaterCheck = new CachedSingleFlight<UpdatePackage | null>(UPDATER_CHECK_CACHE_MS, () => clock(), UPDATER_CHECK_TIMEOUT_MS);

/** Replaces the clock of the check's bookkeeping (tests). */
export function setReleaseClock(next: Clock): void {
  clock = next;
  updaterCheck = new CachedSingleFlight<UpdatePackage | null>(UPDATER_CHECK_CACHE_MS, () => clock(), UPDATER_CHECK_TIMEOUT_MS);
}

/** The platform and architecture names of the release service. */
export function releasePlatform(shellPlatform: string): string {
  return shellPlatform === 'windows' ? 'windows' : 'macos';
}

export function releaseArch(systemArch: string): string {
  if (systemArch === 'x86') return 'x86';
  if (systemArch === 'x86_64') return 'x64';
  if (systemArch === 'aarch64') return 'arm64';
  return 'universal';
}

/** The processor architecture the web view reports, in the system's names. */
export function systemArch(userAgent: string = navigator.userAgent): string {
  if (/aarch64|arm64/i.test(userAgent)) return 'aarch64';
  if (/x86_64|x64|win64|wow64|amd64/i.test(userAgent)) return 'x86_64';
  if (/i[3-6]86|x86/i.test(userAgent)) return 'x86';
  return '';
}

function textField(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** The release service's answer as a policy; fails for anything that is not an object. */
export function toReleasePolicy(value: unknown): ReleasePolicy {
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw codeError('INVALID_RELEASE_POLICY');
  const record = value as Record<string, unknown>;
  return {
    platform: textField(record.platform),
    arch: textField(record.arch),
    channel: textField(record.channel),
    current_version: textField(record.current_version),
    latest_version: textField(record.latest_version),
    minimum_supported_version: textField(record.minimum_supported_version),
    update_available: record.update_available === true,
    update_required: record.update_required === true,
    download_url: textField(record.download_url),
    sha256: textField(record.sha256),
    release_notes_url: textField(record.release_notes_url),
    published_at: textField(record.published_at),
  };
}

function toUpdatePackage(value: unknown): UpdatePackage | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as Record<string, unknown>;
  if (typeof record.rid !== 'number' || typeof record.version !== 'string' || !record.version) throw codeError('INVALID_UPDATER_ANSWER');
  return { rid: record.rid, version: record.version, date: typeof record.date === 'string' && record.date ? record.date : null };
}

function platformQuery(): { platform: string; arch: string } {
  return {
    platform: releasePlatform(document.documentElement.dataset.platform ?? 'windows'),
    arch: releaseArch(systemArch()),
  };
}

async function requestPolicy(): Promise<ReleasePolicy> {
  const release = policyLimiter.acquire();
  const controller = new AbortController();
  check.policyAbort = controller;
  const { platform, arch } = platformQuery();
  const query = new URLSearchParams([
    ['platform', platform],
    ['arch', arch],
    ['current_version', displayVersion()],
    ['channel', 'stable'],
  ]);
  const request = (async () => {
    const response = await fetch(`${RELEASE_SERVICE_URL}/api/v1/releases/check?${query.toString()}`, {
      ...API_FETCH_OPTIONS,
      method: 'GET',
      headers: { Accept: 'application/json' },
      signal: controller.signal,
    });
    if (response.status < 200 || response.status > 299) {
      discardBody(response);
      throw codeError(`RELEASE_POLICY_HTTP_${response.status}`);
    }
    return toReleasePolicy(await readBoundedJson(response, RELEASE_POLICY_BODY_LIMIT));
  })();
  // The permit is given back only when the request itself settles, also after a time-out.
  request.then(release, release);
  try {
    return await withAbortTimeout(request, controller, RELEASE_POLICY_TIMEOUT_MS, 'RELEASE_POLICY_TIMEOUT');
  } finally {
    if (check.policyAbort === controller) check.policyAbort = null;
  }
}

function checkUpdater(): Promise<UpdatePackage | null> {
  return withTimeout(
    updaterCheck.run(async () => toUpdatePackage(await invoke(UPDATER_CHECK_COMMAND, { timeout: UPDATER_CHECK_TIMEOUT_MS }))),
    UPDATER_CHECK_TIMEOUT_MS,
    'UPDATER_CHECK_TIMEOUT',
  );
}

type Outcome<T> = { ok: true; value: T } | { ok: false };

/** One check; answers whether it completed (both sources answered). */
async function runCheck(): Promise<boolean> {
  let policy: Outcome<ReleasePolicy>;
  try {
    policy = { ok: true, value: await requestPolicy() };
  } catch (error) {
    policy = { ok: false };
    if (isInteractiveWorkBusy()) console.info('[release] policy check yielded to critical login/tunnel activity');
    else console.warn('[release] legacy update policy check failed:', redactText(error));
  }
  if (isInteractiveWorkBusy()) {
    renderReleaseBanners();
    return false;
  }
  let updater: Outcome<UpdatePackage | null>;
  try {
    updater = { ok: true, value: await checkUpdater() };
  } catch (error) {
    updater = { ok: false };
    console.warn('[release] updater check failed:', redactText(error));
  }
  if (updater.ok) releaseState.pendingPackage = updater.value;
  else if (policy.ok) releaseState.pendingPackage = null;
  if (!updater.ok && !policy.ok) {
    console.warn('[release] all update channels unavailable; preserving last known policy');
    renderReleaseBanners();
    return false;
  }
  const pending = updater.ok ? updater.value : null;
  if (pending) {
    const { platform, arch } = platformQuery();
    const source = policy.ok ? policy.value : releaseState.status;
    const required = source?.update_required === true;
    releaseState.status = {
      platform,
      arch,
      channel: 'stable',
      current_version: displayVersion(),
      latest_version: pending.version,
      minimum_supported_version: source?.minimum_supported_version || displayVersion(),
      update_available: true,
      update_required: required,
      download_url: '',
      sha256: '',
      release_notes_url: '',
      published_at: pending.date ?? new Date(clock()).toISOString(),
    };
    console.info(`[release] update available: ${pending.version}, required=${required}`);
  } else if (policy.ok) {
    releaseState.status = policy.value;
    if (policy.value.update_available) console.warn(`[release] version ${policy.value.latest_version} is published without an installable package`);
    else console.info('[release] update check completed: already latest');
  }
  renderReleaseBanners();
  return updater.ok && policy.ok;
}

/** Runs the release check when it is due (always when forced); answers the current status. A page
 * whose client was replaced starts none. */
export function checkReleases(force = false): Promise<ReleasePolicy | null> {
  if (isClientReplaced()) return check.running ?? Promise.resolve(releaseState.status);
  if (check.running) {
    if (force) check.forceRequested = true;
    return check.running;
  }
  const now = clock();
  if (!isReleaseCheckDue(force, now, check.lastAttemptAt, check.lastSuccessAt)) return Promise.resolve(releaseState.status);
  check.forceRequested = false;
  check.lastAttemptAt = now;
  const running = (async () => {
    let completed = false;
    try {
      completed = await runCheck();
      if (completed) check.lastSuccessAt = clock();
      return releaseState.status;
    } finally {
      check.running = null;
      const repeat = check.forceRequested && !completed;
      check.forceRequested = false;
      if (repeat) scheduleForegroundCheck(0, true);
    }
  })();
  check.running = running;
  return running;
}

/** A sign-in is starting: a running check is repeated (forced) later and its policy request ends now. */
export function abortRunningReleaseCheck(): void {
  if (!check.running) return;
  check.forceRequested = true;
  check.policyAbort?.abort('RELEASE_POLICY_ABORTED');
}
