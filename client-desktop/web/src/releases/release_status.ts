// The page's release status (the last known release policy), the download label of a running
// update, and the release banners of the login and home pages drawn from both.
import { iconHtml, escapeHtml } from '../shell/markup';
import { shellState } from '../shell/pages';
import { showToast } from '../shell/toast';

export interface ReleasePolicy {
  platform: string;
  arch: string;
  channel: string;
  current_version: string;
  latest_version: string;
  minimum_supported_version: string;
  update_available: boolean;
  update_required: boolean;
  download_url: string;
  sha256: string;
  release_notes_url: string;
  published_at: string;
}

/** The package the window shell's updater offers: `rid` names it in the install call. */
export interface UpdatePackage {
  rid: number;
  version: string;
  date: string | null;
}

export const BANNER_IDS = ['login-release-banner', 'home-release-banner'] as const;
export const REQUIRED_UPDATE_TOAST = '当前版本已低于最低可用版本，请升级后继续使用';

export const releaseState = {
  /** None until the first successful check. */
  status: null as ReleasePolicy | null,
  /** The updater's pending package, or none. */
  pendingPackage: null as UpdatePackage | null,
  /** The running update's label; null when idle. */
  downloadLabel: null as string | null,
};

/** The running client's version. */
export function displayVersion(): string {
  return shellState.displayVersion;
}

function idleDownloadText(): string {
  return releaseState.status?.update_required ? '立即升级' : '下载';
}

function applyDownloadLabel(button: HTMLButtonElement): void {
  const label = releaseState.downloadLabel;
  button.disabled = label !== null;
  button.textContent = label ?? idleDownloadText();
}

/** Sets (or, with null, clears) the update's label on every download button. */
export function setDownloadLabel(label: string | null): void {
  releaseState.downloadLabel = label;
  document.querySelectorAll<HTMLButtonElement>('[data-release-download]').forEach(applyDownloadLabel);
}

export function renderReleaseBanners(): void {
  const status = releaseState.status;
  for (const id of BANNER_IDS) {
    const banner = document.getElementById(id);
    if (!banner) continue;
    if (!status || !status.update_available) {
      banner.classList.remove('visible', 'required');
      banner.innerHTML = '';
      continue;
    }
    const required = status.update_required;
    banner.classList.add('visible');
    banner.classList.toggle('required', required);
    banner.innerHTML = `${iconHtml(required ? 'priority_high' : 'system_update', true)}<div class="release-banner-text"><p class="release-banner-title">${required ? '需要升级客户端' : '发现新版本'}</p><p class="release-banner-versions">${escapeHtml(`当前 ${displayVersion()}，最新 ${status.latest_version}`)}</p></div><button class="release-banner-btn" type="button" data-release-download></button>`;
    const button = banner.querySelector<HTMLButtonElement>('[data-release-download]');
    if (button) applyDownloadLabel(button);
  }
  const blocked = status?.update_required === true;
  document.querySelectorAll<HTMLButtonElement>('.requires-current-version').forEach((element) => {
    element.disabled = blocked;
  });
}

/** False (after telling the user) when the running version may no longer be used. */
export function requireCurrentVersion(): boolean {
  if (!releaseState.status?.update_required) return true;
  showToast(REQUIRED_UPDATE_TOAST, true);
  renderReleaseBanners();
  return false;
}
