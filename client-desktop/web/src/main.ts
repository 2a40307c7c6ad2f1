// Entry of the web interface: the flows plug into the shell, then the interface starts. The Lottie
// player of the animations is a module of its own, loaded when the login page first plays its logo.
import './styles/fonts.css';
import './styles/main.css';
import './auth/sign_in';
import './session_flows';
import { installAiToolFlows } from './ai_tools';
import { installAnalytics } from './analytics';
import { installConnectionFlows } from './connection';
import { installSettingsFlows } from './settings';
import { installDiagnosticsFlows } from './diagnostics';
import { installModelsFlows } from './models';
import { installReleaseFlows } from './releases';
import { startDesktopUi } from './auth/startup';
import { readShellPlatform } from './bridge/os_info';
import { runBackgroundTask } from './shell/wrappers';

function start(): void {
  installConnectionFlows();
  installSettingsFlows();
  installDiagnosticsFlows();
  installAiToolFlows();
  installModelsFlows();
  installReleaseFlows();
  installAnalytics();
  runBackgroundTask('startup', startDesktopUi);
  // The platform the shell reports, on the document for the flows and styles that depend on it.
  runBackgroundTask('shell-platform', async () => {
    document.documentElement.dataset.platform = await readShellPlatform();
  });
}

start();
