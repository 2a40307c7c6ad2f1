// The Lottie player element of the loading animations (`<dotlottie-wc>`), a module of its own that
// the interface loads when the login page first plays its logo animation (loadLottiePlayer).
//
// The element is the player package's own base element with the renderer of the player's runtime
// package. It is defined here rather than by importing the package's ready-made element, because
// that one is defined as its module loads: the elements already on the page would start fetching
// the runtime from the package's default address before the local one could be set. Here the
// local address is set first, and the elements on the page are upgraded with it.
import { BaseDotLottieWC } from '@lottiefiles/dotlottie-wc/dist/base-dotlottie-wc.js';
import { DotLottie, type Config } from '@lottiefiles/dotlottie-web';
import { LOTTIE_PLAYER_TAG } from './markup';

export const LOTTIE_RUNTIME_PATH = './animations/dotlottie-player.wasm';

DotLottie.setWasmUrl(new URL(LOTTIE_RUNTIME_PATH, document.baseURI).href);

class LottiePlayerElement extends BaseDotLottieWC<DotLottie> {
  protected _createDotLottieInstance(config: Config): DotLottie {
    return new DotLottie(config);
  }
}

if (!customElements.get(LOTTIE_PLAYER_TAG)) customElements.define(LOTTIE_PLAYER_TAG, LottiePlayerElement);
