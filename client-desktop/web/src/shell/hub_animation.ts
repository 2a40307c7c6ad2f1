// The home hub's animation: playing while connecting or connected, frozen on its last frame otherwise.
import { LOTTIE_PLAYER_TAG } from './markup';

interface LottiePlayerInstance {
  totalFrames?: number;
  play?: () => void;
  pause?: () => void;
  stop?: () => void;
  freeze?: () => void;
  unfreeze?: () => void;
  setFrame?: (frame: number) => void;
  addEventListener?: (type: string, listener: () => void) => void;
}

type PlayerElement = HTMLElement & { dotLottie?: LottiePlayerInstance | null };

let hubAnimationActive = false;

function hubPlayer(): PlayerElement | null {
  return document.querySelector<PlayerElement>(`.home-hub-icon ${LOTTIE_PLAYER_TAG}`);
}

export function lastFrame(totalFrames: number | undefined): number {
  const frames = typeof totalFrames === 'number' && Number.isFinite(totalFrames) && totalFrames > 0 ? totalFrames : 1;
  return Math.max(0, Math.floor(frames) - 1);
}

function apply(player: LottiePlayerInstance, element: PlayerElement): void {
  if (hubAnimationActive) {
    element.setAttribute('autoplay', '');
    player.unfreeze?.();
    player.play?.();
    return;
  }
  element.removeAttribute('autoplay');
  player.pause?.();
  player.stop?.();
  player.setFrame?.(lastFrame(player.totalFrames));
  player.freeze?.();
}

export function setHubAnimationActive(active: boolean): void {
  hubAnimationActive = active;
  const element = hubPlayer();
  const player = element?.dotLottie;
  if (!element || !player) return;
  apply(player, element);
}

/** Applies the remembered state once the hub player has loaded its animation. */
export function bindHubAnimationLoad(): void {
  const element = hubPlayer();
  if (!element) return;
  const attach = () => {
    const player = element.dotLottie;
    if (!player?.addEventListener) return false;
    player.addEventListener('load', () => apply(player, element));
    return true;
  };
  if (attach()) return;
  void customElements.whenDefined(LOTTIE_PLAYER_TAG).then(async () => {
    await (element as HTMLElement & { updateComplete?: Promise<unknown> }).updateComplete;
    attach();
  });
}
