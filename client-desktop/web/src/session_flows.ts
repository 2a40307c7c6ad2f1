// Plugs the application centre, the model and service tokens, the session endings and the
// deep-link requests into the shell's hooks.
import './styles/flows.css';
import './apps/app_center';
import { startBrowserSignIn, isSignInIdle } from './auth/sign_in';
import { startupState } from './auth/startup';
import { logDisplayClaims } from './devices/device_info';
import { setActionHandler } from './shell/pages';
import { setFlowHooks } from './shell/flow_hooks';
import { dispatchRevocation, finalizeBrowserClear, isLocalLogoutRunning, pendingTokenRequests, runNativeLogout, signOutUser } from './session_end/logout';
import {
  markInterfaceReady,
  setDeepLinkSignInStarter,
  takeHarnessSetup,
  takeStoreLaunch,
} from './store/deep_link_requests';
import { getModelAccessToken, scheduleModelSessionRepair, setModelGrantStarter } from './tokens/model_token';
import { handleTokenRequest, requestServiceToken, setReauthSignInStarter } from './tokens/service_token';

function readyWhenStarted(): void {
  if (startupState.complete) markInterfaceReady();
}

setFlowHooks({
  getModelAccessToken: (options) => getModelAccessToken(options),
  startModelSessionRepair: scheduleModelSessionRepair,
  runNativeLogout,
  isLocalLogoutRunning,
  finalizeBrowserClear: (browserClean) => finalizeBrowserClear(pendingTokenRequests(), browserClean),
  requestServiceToken: (request) => requestServiceToken(request),
  logDisplayClaims,
  onRevoked: dispatchRevocation,
  onTokenRequest: handleTokenRequest,
  onStoreLaunchRequested: async () => {
    readyWhenStarted();
    await takeStoreLaunch();
  },
  onHarnessSetupRequested: async () => {
    readyWhenStarted();
    await takeHarnessSetup();
  },
});

setModelGrantStarter(isSignInIdle, () => startBrowserSignIn(true));
setReauthSignInStarter(() => startBrowserSignIn());
setDeepLinkSignInStarter((keepTokens) => startBrowserSignIn(false, keepTokens));
setActionHandler('logout', signOutUser);
