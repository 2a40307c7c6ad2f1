// Plugs the connection flows into the shell: the flow hooks the session and start-up call, the
// hub, install and reset buttons, and the network lifecycle listeners.
import { isDashboardPolling } from '../auth/startup';
import { onSessionReset, setFlowHooks } from '../shell/flow_hooks';
import { setActionHandler } from '../shell/pages';
import { forceReenrollIdentity, forgetBootstrapSession, onInstallClick, onResetClick, readHelperInstalled, readHelperOutdated, runBootstrap } from './bootstrap';
import { connectWithRetry, disconnectVpn } from './connect_flow';
import { acceptConnectProgress, progressState } from './connect_rules';
import { dropDashboardRefresh, renderDisconnectedState, renderProgress, requestDashboardRefresh, toggleConnection } from './home_status';
import { raiseConnectAttemptEpoch } from './state';
import { installNetworkLifecycle, resetTunnelHealth, setDashboardPollingProbe } from './tunnel_health';

export function installConnectionFlows(): void {
  setFlowHooks({
    requestDashboardRefresh,
    runBootstrap: (options) => runBootstrap(options),
    cancelConnectAttempts: () => void raiseConnectAttemptEpoch(),
    resetTunnelHealth,
    renderDisconnectedState,
    isHelperInstalled: readHelperInstalled,
    isHelperOutdated: readHelperOutdated,
    connectWithRetry: (options) => connectWithRetry(options),
    disconnectVpn: () => disconnectVpn(),
    forceReenrollIdentity,
    onConnectProgress: (payload) => {
      if (acceptConnectProgress(payload)) renderProgress();
    },
  });
  onSessionReset(() => {
    raiseConnectAttemptEpoch();
    progressState.last = null;
    forgetBootstrapSession();
    dropDashboardRefresh();
  });
  setActionHandler('connection-toggle', toggleConnection);
  setActionHandler('helper-install', onInstallClick);
  setActionHandler('helper-reset', onResetClick);
  setDashboardPollingProbe(isDashboardPolling);
  installNetworkLifecycle();
}


