// Small markup helpers. Every outside value passes through escapeHtml before it enters markup.

const HTML_ESCAPES: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

export function escapeHtml(text: unknown): string {
  return String(text ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c] as string);
}

/** One symbol-font icon; names are constants of the code. */
export function iconHtml(name: string, filled = false, size?: number): string {
  const sizeStyle = size !== undefined ? `font-size:${size}px` : '';
  let style = '';
  if (filled) {
    style = "font-variation-settings: 'FILL' 1, 'wght' 400, 'GRAD' 0, 'opsz' 24" + (sizeStyle ? `;${sizeStyle}` : '');
  } else if (sizeStyle) {
    style = sizeStyle;
  }
  const styleAttribute = style ? ` style="${style}"` : '';
  return `<span class="material-symbols-outlined"${styleAttribute}>${name}</span>`;
}

export const LOADING_ANIMATION_SRC = './animations/corvane_loading_runtime_raster.lottie';
export const LOTTIE_PLAYER_TAG = 'dotlottie-wc';

let lottiePlayer: Promise<unknown> | null = null;

/**
 * Loads the player element of the animations (`lottie_player.ts`, once; a failed load is tried
 * again on the next call). Until it has loaded, the animations' elements hold their place empty.
 */
export function loadLottiePlayer(): Promise<unknown> {
  lottiePlayer ??= import('./lottie_player').catch((error: unknown) => {
    lottiePlayer = null;
    throw error;
  });
  return lottiePlayer;
}

/** The looping loading animation (a Lottie player element). */
export function loadingAnimationHtml(extraClass?: string): string {
  const classes = extraClass ? `loading-animation ${extraClass}` : 'loading-animation';
  return (
    `<div class="${classes}" aria-hidden="true">` +
    `<${LOTTIE_PLAYER_TAG} src="${LOADING_ANIMATION_SRC}" autoplay loop backgroundcolor="transparent" ` +
    `style="display:block;width:100%;height:100%;aspect-ratio:1 / 1;"></${LOTTIE_PLAYER_TAG}>` +
    `</div>`
  );
}
