// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';

type Hub = typeof import('../../src/shell/hub_animation');
let hub: Hub;

function fakePlayer(totalFrames?: number) {
  const listeners: Array<() => void> = [];
  return {
    totalFrames,
    play: vi.fn(),
    pause: vi.fn(),
    stop: vi.fn(),
    freeze: vi.fn(),
    unfreeze: vi.fn(),
    setFrame: vi.fn(),
    addEventListener: (type: string, listener: () => void) => {
      if (type === 'load') listeners.push(listener);
    },
    load: () => listeners.forEach((listener) => listener()),
  };
}

beforeEach(async () => {
  vi.resetModules();
  document.body.innerHTML = '<div class="home-hub-icon"><dotlottie-wc autoplay></dotlottie-wc></div>';
  hub = await import('../../src/shell/hub_animation');
});

const element = () => document.querySelector('dotlottie-wc') as HTMLElement & { dotLottie?: unknown };

describe('hub animation', () => {
  it.each([
    [121, 120],
    [undefined, 0],
    [0.5, 0],
    [24.9, 23],
  ])('last frame of %s frames is %s', (frames, last) => {
    expect(hub.lastFrame(frames)).toBe(last);
  });

  it('freezes on the last frame when inactive and plays when active', () => {
    const player = fakePlayer(121);
    element().dotLottie = player;
    hub.setHubAnimationActive(false);
    expect(player.setFrame).toHaveBeenCalledWith(120);
    expect(player.freeze).toHaveBeenCalled();
    expect(element().hasAttribute('autoplay')).toBe(false);
    hub.setHubAnimationActive(true);
    expect(player.unfreeze).toHaveBeenCalled();
    expect(player.play).toHaveBeenCalled();
    expect(element().hasAttribute('autoplay')).toBe(true);
  });

  it('a state requested while the player is still loading takes effect on load', () => {
    hub.setHubAnimationActive(false);
    const player = fakePlayer(60);
    element().dotLottie = player;
    hub.bindHubAnimationLoad();
    expect(player.freeze).not.toHaveBeenCalled();
    player.load();
    expect(player.setFrame).toHaveBeenCalledWith(59);
    expect(player.freeze).toHaveBeenCalled();
  });
});
