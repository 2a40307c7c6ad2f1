// The health score: three unhealthy samples within 15 s make the tunnel recovering, a gap or a
// healthy sample forgets, a network change keeps a recovering tunnel recovering.
import { describe, expect, it } from 'vitest';
import { isTunnelDataPlaneHealthy, TunnelHealthScore } from '../../src/connection/health_core';

describe('TunnelHealthScore', () => {
  it('recovers on the third unhealthy sample 5 s apart; one healthy sample ends it at once', () => {
    const score = new TunnelHealthScore();
    expect(score.observe(true, false, 0)).toEqual({ recovering: false, changed: false });
    expect(score.observe(true, false, 5_000)).toEqual({ recovering: false, changed: false });
    expect(score.observe(true, false, 10_000)).toEqual({ recovering: true, changed: true });
    expect(score.observe(true, true, 15_000)).toEqual({ recovering: false, changed: true });
    expect(score.failureScore).toBe(0);
  });

  it('samples 20 s apart never accumulate; a clock that went back forgets too', () => {
    const score = new TunnelHealthScore();
    for (const at of [0, 20_000, 40_000, 60_000]) expect(score.observe(true, false, at).recovering).toBe(false);
    score.observe(true, false, 65_000);
    score.observe(true, false, 1_000);
    expect(score.failureScore).toBe(1);
  });

  it('a network change keeps the score of a recovering tunnel and forgets that of a merely unhealthy one', () => {
    const recovering = new TunnelHealthScore();
    [0, 1, 2].forEach((i) => recovering.observe(true, false, i * 1_000));
    recovering.rebaseAfterNetworkChange();
    expect([recovering.failureScore, recovering.recovering, recovering.lastSampleAtMs]).toEqual([3, true, null]);
    const unhealthy = new TunnelHealthScore();
    [0, 1].forEach((i) => unhealthy.observe(true, false, i * 1_000));
    unhealthy.rebaseAfterNetworkChange();
    expect(unhealthy.failureScore).toBe(0);
    expect(unhealthy.reset()).toEqual({ changed: false });
  });

  it.each([
    [{ router_connected: true, services: ['a'], network_enabled: true, dns_healthy: true, dns_ready_flushed: true }, true],
    [{ router_connected: true, services: [], network_enabled: true, dns_healthy: true, dns_ready_flushed: true }, false],
    [{ router_connected: true, services: ['a', ''], network_enabled: true, dns_healthy: true, dns_ready_flushed: true }, false],
    [{ router_connected: true, services: ['a'], network_enabled: true, dns_healthy: true, dns_ready_flushed: false }, false],
    [null, false],
  ])('data plane %j healthy: %s', (stats, healthy) => {
    expect(isTunnelDataPlaneHealthy(stats)).toBe(healthy);
  });
});
