// @vitest-environment happy-dom
// Bounded reads into the identity-provider client: two may hang, the third refusal reloads.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from './support/fake_transport';

let client: typeof import('../../src/auth/identity_client');

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  document.body.innerHTML = '';
  const transport = new FakeTransport();
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  client = await import('../../src/auth/identity_client');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('boundedClientRead', () => {
  it('times a hanging read out while its slot stays taken; a third read while two hang reloads the page once', async () => {
    const reload = vi.fn();
    client.pageControl.reload = reload;
    const hang = () => new Promise<never>(() => undefined);
    const first = client.boundedClientRead(hang, 4_000, 'LOGTO_SESSION_READ_TIMEOUT').catch((e: Error) => e.message);
    const second = client.boundedClientRead(hang, 4_000, 'LOGTO_SESSION_READ_TIMEOUT').catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(await first).toBe('LOGTO_SESSION_READ_TIMEOUT');
    expect(await second).toBe('LOGTO_SESSION_READ_TIMEOUT');
    const third = client.boundedClientRead(async () => true, 4_000, 'X').catch((e: Error) => e.message);
    const fourth = client.boundedClientRead(async () => true, 4_000, 'X').catch((e: Error) => e.message);
    expect(await third).toBe('LOGTO_STORAGE_READ_CAPACITY_EXHAUSTED');
    expect(await fourth).toBe('LOGTO_STORAGE_READ_CAPACITY_EXHAUSTED');
    expect(document.getElementById('toast')?.textContent).toBe('登录存储长时间无响应，正在自动恢复界面…');
    await vi.advanceTimersByTimeAsync(100);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('a settled read frees its slot', async () => {
    for (let i = 0; i < 5; i++) expect(await client.boundedClientRead(async () => i, 4_000, 'X')).toBe(i);
  });
});
