// The places where the session and start-up flows call the interface's other flows (connection,
// bootstrap, dashboard, releases, analytics, model tokens, logout). A flow that has not plugged
// in leaves the default, which does nothing or answers the documented fallback.
import { invalidateProbes, invokeConnectVpn, invokeDisconnectVpn, readProbe, type VpnState } from '../bridge/connection_commands';
import { invoke } from '../bridge/native_bridge';
import { withTimeout } from '../core/timeouts';

export interface FlowHooks {
  /** Dashboard refresh with a reason (home connection status). */
  requestDashboardRefresh(reason: string): void;
  /** The device bootstrap; `forceConnect` after a sign-in. */
  runBootstrap(options: { forceConnect: boolean }): Promise<void>;
  syncAnalyticsIdentity(): void;
  initAnalytics(): void;
  /** After every native sign-out: a new anonymous analytics identity. */
  resetAnalytics(): void;
  /** The release check; `force` repeats it even when it ran recently. */
  runReleaseCheck(force: boolean): Promise<void>;
  abortRunningReleaseCheck(): void;
  renderReleaseBanners(): void;
  /** True while a desktop update is being installed. */
  isUpdateInstalling(): boolean;
  /** True when the client is below the minimum version (that flow shows its own toast and banner). */
  isBelowMinimumVersion(): boolean;
  /** The model token, committed natively when `syncNative`. */
  getModelAccessToken(options: { syncNative: boolean }): Promise<unknown>;
  startModelSessionRepair(): void;
  /** The native logout of the page; rejects with the native error text. */
  runNativeLogout(): Promise<void>;
  /** True while a logout of this page runs. */
  isLocalLogoutRunning(): boolean;
  /** After a browser clear at session end: whether the page must reload. */
  finalizeBrowserClear(browserClean: boolean): Promise<boolean>;
  /** Connection flow: raise the connect attempt epoch. */
  cancelConnectAttempts(): void;
  resetTunnelHealth(): void;
  /** Shows the default (disconnected) connection state. */
  renderDisconnectedState(): void;
  /** Whether the helper service is installed; rejects when unknown. */
  isHelperInstalled(): Promise<boolean>;
  /** Whether the installed helper is older than this client's. */
  isHelperOutdated(): Promise<boolean>;
  /** The app-store service token after a sign-in. */
  requestServiceToken(request: { requestId: string; service: string; audience: string; authGeneration: number }): Promise<unknown>;
  logDisplayClaims(place: string): Promise<void>;
  /** Native event handlers owned by other flows. */
  onRevoked(reason: string): void;
  onStoreLaunchRequested(): Promise<void>;
  onHarnessSetupRequested(): Promise<void>;
  onConnectProgress(payload: unknown): void;
  onSupportExportCompleted(payload: unknown): void;
  onTokenRequest(payload: unknown): Promise<void>;
  runSupportExport(message: string, button: HTMLButtonElement, label: string): Promise<void>;
  /** Connection flow: connects (with its retry) so the tunnel is up before an address opens. */
  connectWithRetry(options: { preserveIntentOnFailure: boolean }): Promise<unknown>;
  disconnectVpn(): Promise<unknown>;
  /** The current VPN state read afresh and adopted by the page. */
  readVpnState(): Promise<VpnState>;
  /** Device bootstrap: drops the zero-trust identity so that the next bootstrap enrols anew. */
  forceReenrollIdentity(authGeneration: number, generation: number): Promise<void>;
  /** AI tool configuration: configures VA-vozez and answers the native result. */
  configureCvBuddy(): Promise<{ changed?: boolean; backup_paths?: unknown }>;
  /** Hands the VA-vozez backup set (`backup_paths` of `configure_dsh_desktop`) to that page's rollback button. */
  setCvBuddyBackups(backupPaths: unknown): void;
  /** Connection diagnosis: the dialog for a failure, and the silent capture for the repair. */
  showConnectionDiagnostics(error: unknown): Promise<void>;
  captureDiagnosticsSilently(error: unknown): Promise<void>;
  loadAnnouncements(): Promise<void>;
  /** Model status of the home page and the profile card, owned by the model flows. */
  checkModelService(): Promise<void>;
  modelNeedsSeparateAuthorization(): boolean;
  updateProfileCard(): void;
}

export const NATIVE_LOGOUT_TIMEOUT_MS = 330_000;

export const flowHooks: FlowHooks = {
  requestDashboardRefresh: () => undefined,
  runBootstrap: async () => undefined,
  syncAnalyticsIdentity: () => undefined,
  initAnalytics: () => undefined,
  resetAnalytics: () => undefined,
  runReleaseCheck: async () => undefined,
  abortRunningReleaseCheck: () => undefined,
  renderReleaseBanners: () => undefined,
  isUpdateInstalling: () => false,
  isBelowMinimumVersion: () => false,
  getModelAccessToken: async () => null,
  startModelSessionRepair: () => undefined,
  runNativeLogout: async () => {
    await withTimeout(invoke('logout'), NATIVE_LOGOUT_TIMEOUT_MS, 'LOGOUT_NATIVE_CLEANUP_TIMEOUT');
  },
  isLocalLogoutRunning: () => false,
  finalizeBrowserClear: async (browserClean) => !browserClean,
  cancelConnectAttempts: () => undefined,
  resetTunnelHealth: () => undefined,
  renderDisconnectedState: () => undefined,
  isHelperInstalled: () => withTimeout(invoke<boolean>('is_helper_installed'), 5_000, 'HELPER_INSTALLED_PROBE_TIMEOUT'),
  isHelperOutdated: async () => false,
  requestServiceToken: async () => null,
  logDisplayClaims: async () => undefined,
  onRevoked: () => undefined,
  onStoreLaunchRequested: async () => undefined,
  onHarnessSetupRequested: async () => undefined,
  onConnectProgress: () => undefined,
  onSupportExportCompleted: () => undefined,
  onTokenRequest: async () => undefined,
  runSupportExport: async () => undefined,
  connectWithRetry: async (options) =>
    invokeConnectVpn({ ...options, expectedAuthGeneration: await readProbe<number>('authGeneration') }),
  disconnectVpn: async () => invokeDisconnectVpn(await readProbe<number>('authGeneration')),
  readVpnState: () => {
    invalidateProbes(['vpnState']);
    return readProbe<VpnState>('vpnState');
  },
  forceReenrollIdentity: async () => {
    throw new Error('ZITI_IDENTITY_RESET_FAILED');
  },
  configureCvBuddy: async () =>
    withTimeout(
      invoke<{ changed?: boolean; backup_paths?: unknown }>('configure_dsh_desktop', {
        expectedAuthGeneration: await readProbe<number>('authGeneration'),
      }),
      30_000,
      'LLM_CONFIG_RESULT_UNCONFIRMED_TIMEOUT',
    ),
  setCvBuddyBackups: () => undefined,
  showConnectionDiagnostics: async () => undefined,
  captureDiagnosticsSilently: async () => undefined,
  loadAnnouncements: async () => undefined,
  checkModelService: async () => undefined,
  modelNeedsSeparateAuthorization: () => false,
  updateProfileCard: () => undefined,
};

/** Lets a flow plug in its part. */
export function setFlowHooks(hooks: Partial<FlowHooks>): void {
  Object.assign(flowHooks, hooks);
}

const resetSteps: Array<() => void> = [];

/** Session-bound caches of other flows register their part of the session reset here. */
export function onSessionReset(step: () => void): void {
  resetSteps.push(step);
}

export function runSessionResetSteps(): void {
  for (const step of resetSteps) {
    try {
      step();
    } catch (error) {
      console.warn('[auth] session reset step failed', error instanceof Error ? error.name : '');
    }
  }
}
