// Entry of the web interface: the Lottie runtime address, the page template and the error handlers.
import { setWasmUrl } from '@lottiefiles/dotlottie-wc/dist/dotlottie-wc.js';
import './styles/fonts.css';
import './styles/main.css';
import { readShellPlatform } from './bridge/os_info';
import { installGlobalErrorHandlers } from './shell/failures';
import { bindHubAnimationLoad } from './shell/hub_animation';
import { renderPages, showPage } from './shell/pages';
import { runBackgroundTask } from './shell/wrappers';

export const LOTTIE_RUNTIME_PATH = './animations/dotlottie-player.wasm';

function start(): void {
  setWasmUrl(new URL(LOTTIE_RUNTIME_PATH, document.baseURI).href);
  installGlobalErrorHandlers();
  renderPages();
  bindHubAnimationLoad();
  showPage('login');
  // The platform the shell reports, on the document for the flows and styles that depend on it.
  runBackgroundTask('shell-platform', async () => {
    document.documentElement.dataset.platform = await readShellPlatform();
  });
}

start();
