// Entry of the web interface: the flows plug into the shell, then the interface starts. What a
// person does not need to see the first page comes in modules of its own, loaded on first need:
// the Lottie player (when the login page's logo first plays), the usage-analytics library, and the
// flows of the private-models, settings and devices pages and of the connection diagnosis.
import './styles/fonts.css';
import './styles/main.css';
import './auth/sign_in';
import './session_flows';
import { installAiToolFlows } from './ai_tools';
import { installAnalytics } from './analytics';
import { installConnectionFlows } from './connection';
import { installDeviceFlows } from './devices';
import { installSettingsFlows } from './settings';
import { installDiagnosticsFlows } from './diagnostics';
import { installModelsFlows } from './models';
import { installReleaseFlows } from './releases';
import { startDesktopUi } from './auth/startup';
import { installClientReplacedNotice } from './auth/client_replaced';
import { readShellPlatform } from './bridge/os_info';
import { runBackgroundTask } from './shell/wrappers';

function start(): void {
  installClientReplacedNotice();
  installConnectionFlows();
  installSettingsFlows();
  installDeviceFlows();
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
