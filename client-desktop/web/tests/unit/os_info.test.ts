import { afterEach, describe, expect, it } from 'vitest';
import { NativeBridge, setNativeBridge } from '../../src/bridge/native_bridge';
import { isWindowsShell, OS_PLATFORM_COMMAND, readShellPlatform, resetShellPlatform } from '../../src/bridge/os_info';
import { FakeTransport } from './support/fake_transport';

afterEach(() => {
  setNativeBridge(null);
  resetShellPlatform();
});

describe('readShellPlatform', () => {
  it('asks the os plugin once and keeps the answer', async () => {
    const transport = new FakeTransport();
    transport.answers.set(OS_PLATFORM_COMMAND, { value: 'windows' });
    setNativeBridge(new NativeBridge(transport));
    expect(await readShellPlatform()).toBe('windows');
    expect(await isWindowsShell()).toBe(true);
    expect(transport.callsOf(OS_PLATFORM_COMMAND)).toEqual([{ id: 1, cmd: OS_PLATFORM_COMMAND, args: {} }]);
  });

  it('forgets a refusal or a malformed answer, so the next read asks again', async () => {
    const transport = new FakeTransport();
    transport.answers.set(OS_PLATFORM_COMMAND, { error: 'command `plugin:os|platform` is not allowed' });
    setNativeBridge(new NativeBridge(transport));
    await expect(readShellPlatform()).rejects.toBe('command `plugin:os|platform` is not allowed');
    transport.answers.set(OS_PLATFORM_COMMAND, { value: '' });
    await expect(readShellPlatform()).rejects.toThrow('OS_PLATFORM_INVALID');
    transport.answers.set(OS_PLATFORM_COMMAND, { value: 'macos' });
    expect(await isWindowsShell()).toBe(false);
    expect(transport.callsOf(OS_PLATFORM_COMMAND)).toHaveLength(3);
  });
});
