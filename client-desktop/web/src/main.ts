// Entry of the web interface: the Lottie runtime address, then the start-up of the interface.
import { setWasmUrl } from '@lottiefiles/dotlottie-wc/dist/dotlottie-wc.js';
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

export const LOTTIE_RUNTIME_PATH = './animations/dotlottie-player.wasm';

function start(): void {
  setWasmUrl(new URL(LOTTIE_RUNTIME_PATH, document.baseURI).href);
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
