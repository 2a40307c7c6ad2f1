// Plugs the release check, the desktop update, the announcements and the release banners into
// the shell's hooks, the interactive-work flags and the bell.
import { registerInteractiveWork } from '../auth/session_state';
import { setUpdateRequiredCheck } from '../auth/sign_in';
import { onSessionReset, setFlowHooks } from '../shell/flow_hooks';
import { listenNativeEvent } from '../shell/events';
import { setDirectHandler } from '../shell/pages';
import { runBackgroundTask } from '../shell/wrappers';
import { loadAnnouncements, resetAnnouncements, showAnnouncements } from './announcements';
import { showInfoDialog } from './info_dialog';
import { installDesktopUpdate, isUpdateInProgress, onUpdaterProgress, UPDATER_PROGRESS_EVENT } from './desktop_update';
import { abortRunningReleaseCheck, checkReleases } from './release_check';
import { releaseState, renderReleaseBanners, requireCurrentVersion } from './release_status';
import './releases.css';

export const ABOUT_TEXT =
  'Corvane Lumaro以零信任网络为基础，为集团成员提供安全、稳定、可审计的企业应用接入能力。它将身份、设备与应用授权统一管理，让办公系统在受控边界内高效连接。';

export function installReleaseFlows(): void {
  setFlowHooks({
    runReleaseCheck: async (force) => {
      await checkReleases(force);
    },
    abortRunningReleaseCheck,
    renderReleaseBanners,
    isUpdateInstalling: isUpdateInProgress,
    isBelowMinimumVersion: () => !requireCurrentVersion(),
    loadAnnouncements,
  });
  registerInteractiveWork('update', isUpdateInProgress);
  setUpdateRequiredCheck(() => releaseState.status?.update_required === true);
  onSessionReset(resetAnnouncements);
  setDirectHandler('notifications', () => showAnnouncements());
  setDirectHandler('about', () => showInfoDialog('关于 CV Lumaro', `<p>${ABOUT_TEXT}</p>`));
  listenNativeEvent(UPDATER_PROGRESS_EVENT, (event) => onUpdaterProgress(event.payload));
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-release-download]') : null;
    if (!(target instanceof HTMLButtonElement) || target.disabled) return;
    runBackgroundTask('desktop-update-install', installDesktopUpdate);
  });
}
