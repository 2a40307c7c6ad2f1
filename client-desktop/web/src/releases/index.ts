// Plugs the release check, the desktop update, the announcements and the release banners into
// the shell's hooks, the interactive-work flags and the bell.
import { registerInteractiveWork } from '../auth/session_state';
import { setUpdateRequiredCheck } from '../auth/sign_in';
import { onSessionReset, setFlowHooks } from '../shell/flow_hooks';
import { listenNativeEvent } from '../shell/events';
import { setDirectHandler } from '../shell/pages';
import { runBackgroundTask } from '../shell/wrappers';
import { loadAnnouncements, resetAnnouncements, showAnnouncements } from './announcements';
import { installDesktopUpdate, isUpdateInProgress, onUpdaterProgress, UPDATER_PROGRESS_EVENT } from './desktop_update';
import { abortRunningReleaseCheck, checkReleases } from './release_check';
import { releaseState, renderReleaseBanners, requireCurrentVersion } from './release_status';
import './releases.css';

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
  listenNativeEvent(UPDATER_PROGRESS_EVENT, (event) => onUpdaterProgress(event.payload));
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-release-download]') : null;
    if (!(target instanceof HTMLButtonElement) || target.disabled) return;
    runBackgroundTask('desktop-update-install', installDesktopUpdate);
  });
}
