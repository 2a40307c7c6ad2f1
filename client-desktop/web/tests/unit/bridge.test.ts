// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { NativeBridge } from '../../src/bridge/native_bridge';
import { decodeNativeMessage, encodeInvoke } from '../../src/bridge/protocol';
import { bridgeSocketUrl, bridgeTokenFromHash, selectTransport, WebSocketTransport } from '../../src/bridge/transports';
import { FakeTransport } from './support/fake_transport';

describe('protocol', () => {
  it('encodes invokes and decodes only well-formed results and events', () => {
    expect(JSON.parse(encodeInvoke(3, 'connect_vpn', { expectedAuthGeneration: 2 }))).toEqual({
      type: 'invoke',
      id: 3,
      cmd: 'connect_vpn',
      args: { expectedAuthGeneration: 2 },
    });
    expect(decodeNativeMessage('{"type":"result","id":3,"ok":true}')).toEqual({ type: 'result', id: 3, ok: true, value: null });
    expect(decodeNativeMessage({ type: 'result', id: 4, ok: false, error: 'AUTH_EXPIRED' })).toMatchObject({ error: 'AUTH_EXPIRED' });
    expect(decodeNativeMessage('{"type":"event","event":"vpn://state","payload":{"status":"Connected"}}')).toEqual({
      type: 'event',
      event: 'vpn://state',
      payload: { status: 'Connected' },
    });
    for (const bad of ['not json', '{"type":"result","id":"1","ok":true}', '{"type":"result","id":1}', '{"type":"event"}', 'null', '[]']) {
      expect(decodeNativeMessage(bad)).toBeNull();
    }
  });
});

describe('NativeBridge', () => {
  it('resolves values, rejects with the native error text, and ignores unknown or late ids', async () => {
    const transport = new FakeTransport();
    transport.answers.set('get_auth_generation', { value: 7 });
    transport.answers.set('is_authenticated', { error: 'persisted authentication read task failed' });
    const bridge = new NativeBridge(transport);
    expect(await bridge.invoke('get_auth_generation')).toBe(7);
    await expect(bridge.invoke('is_authenticated')).rejects.toBe('persisted authentication read task failed');
    expect(transport.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['get_auth_generation', {}],
      ['is_authenticated', {}],
    ]);
    transport.onMessage!('{"type":"result","id":999,"ok":true,"value":1}');
    expect(bridge.pendingCount).toBe(0);
  });

  it('delivers deferred answers in any order', async () => {
    const transport = new FakeTransport();
    transport.answers.set('connect_vpn', { defer: true });
    const bridge = new NativeBridge(transport);
    const a = bridge.invoke('connect_vpn', { preserveIntentOnFailure: false, expectedAuthGeneration: 1 });
    const b = bridge.invoke('connect_vpn', { preserveIntentOnFailure: true, expectedAuthGeneration: 1 });
    await Promise.resolve();
    const [first, second] = transport.deferred;
    transport.reply(second!.id, { value: 'b' });
    transport.reply(first!.id, { error: 'vpn connection attempt cancelled' });
    expect(await b).toBe('b');
    await expect(a).rejects.toBe('vpn connection attempt cancelled');
  });

  it('hands events to their listeners until unlistened; a failing handler does not stop the others', async () => {
    const transport = new FakeTransport();
    const bridge = new NativeBridge(transport);
    const seen: unknown[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await bridge.listen('vpn://state', () => {
      throw new Error('handler bug');
    });
    const unlisten = await bridge.listen('vpn://state', (event) => seen.push(event));
    transport.emit('vpn://state', { status: 'Connecting' });
    transport.emit('oauth://url', 'ignored');
    unlisten();
    transport.emit('vpn://state', { status: 'Connected' });
    expect(seen).toEqual([{ event: 'vpn://state', payload: { status: 'Connecting' } }]);
    warn.mockRestore();
  });

  it('a lost channel fails the replies in flight', async () => {
    const transport = new FakeTransport();
    transport.answers.set('disconnect_vpn', { defer: true });
    const bridge = new NativeBridge(transport);
    const pending = bridge.invoke('disconnect_vpn', { expectedAuthGeneration: 1 });
    await Promise.resolve();
    transport.onDisconnect!('NATIVE_BRIDGE_DISCONNECTED');
    await expect(pending).rejects.toBe('NATIVE_BRIDGE_DISCONNECTED');
  });
});

describe('transports', () => {
  it.each([
    ['#bridge-token=abc', 'abc'],
    ['#x=1&bridge-token=a%2Fb', 'a/b'],
    ['#bridge-token=', null],
    ['#bridge-token=%E0%A4%A', null],
    ['', null],
  ])('token from %s', (hash, token) => {
    expect(bridgeTokenFromHash(hash)).toBe(token);
  });

  it('builds the socket address on the page origin', () => {
    expect(bridgeSocketUrl({ protocol: 'http:', host: 'corvane.localhost:4711' }, 'a b')).toBe(
      'ws://corvane.localhost:4711/__bridge?token=a%20b',
    );
  });

  function fakeWindow(extra: object, hash = ''): Window {
    return { location: { hash, protocol: 'http:', host: 'corvane.localhost:1' }, ...extra } as unknown as Window;
  }

  it('prefers the web view, then GTK, then the fake, then the socket', () => {
    const post = { postMessage: vi.fn() };
    const webview = { postMessage: vi.fn(), addEventListener: vi.fn() };
    expect(selectTransport(fakeWindow({ chrome: { webview }, webkit: { messageHandlers: { corvane: post } } })).kind).toBe('webview2');
    const gtkWindow = fakeWindow({ webkit: { messageHandlers: { corvane: post } }, __corvaneFakeBridge: post });
    const gtk = selectTransport(gtkWindow);
    expect(gtk.kind).toBe('webkitgtk');
    const received: unknown[] = [];
    gtk.onMessage = (m) => received.push(m);
    gtkWindow.__corvaneBridge!.receive('{"type":"event","event":"e","payload":1}');
    expect(received).toEqual(['{"type":"event","event":"e","payload":1}']);
    expect(selectTransport(fakeWindow({ __corvaneFakeBridge: post })).kind).toBe('fake');
    const socket = selectTransport(fakeWindow({}, '#bridge-token=t1'));
    expect(socket.kind).toBe('websocket');
    expect((socket as WebSocketTransport).url).toBe('ws://corvane.localhost:1/__bridge?token=t1');
    expect(selectTransport(fakeWindow({})).kind).toBe('unavailable');
  });

  it('the WebSocket transport waits for the socket and reports a lost connection', async () => {
    const listeners = new Map<string, (event: { data?: unknown }) => void>();
    const sent: string[] = [];
    const socket = {
      readyState: 0,
      send: (text: string) => sent.push(text),
      addEventListener: (type: string, listener: (event: { data?: unknown }) => void) => listeners.set(type, listener),
    };
    const transport = new WebSocketTransport('ws://h/__bridge?token=t', () => socket as unknown as WebSocket);
    const bridge = new NativeBridge(transport);
    const reply = bridge.invoke('get_vpn_state');
    socket.readyState = 1;
    listeners.get('open')!({});
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(JSON.parse(sent[0]!)).toMatchObject({ type: 'invoke', cmd: 'get_vpn_state' });
    listeners.get('message')!({ data: JSON.stringify({ type: 'result', id: 1, ok: true, value: { status: 'Disconnected' } }) });
    expect(await reply).toEqual({ status: 'Disconnected' });
    const lost = bridge.invoke('get_user_intent');
    await new Promise((resolve) => setTimeout(resolve, 0));
    socket.readyState = 3;
    listeners.get('close')!({});
    await expect(lost).rejects.toBe('NATIVE_BRIDGE_DISCONNECTED');
  });

  it('a client that says it replaced this page ends the channel for good; any other close reconnects', async () => {
    for (const [code, replaced] of [
      [1006, false],
      [4001, true],
    ] as const) {
      const sockets: Array<{ readyState: number; listeners: Map<string, (event: { data?: unknown; code?: number }) => void> }> = [];
      const transport = new WebSocketTransport('ws://h/__bridge?token=t', () => {
        const socket = { readyState: 0, listeners: new Map(), send: () => undefined, addEventListener: (type: string, listener: never) => socket.listeners.set(type, listener) };
        sockets.push(socket);
        return socket as unknown as WebSocket;
      });
      const bridge = new NativeBridge(transport);
      let told = 0;
      bridge.onClientReplaced(() => (told += 1));
      const pending = bridge.invoke('get_vpn_state');
      sockets[0]!.readyState = 1;
      sockets[0]!.listeners.get('open')!({});
      await new Promise((resolve) => setTimeout(resolve, 0));
      sockets[0]!.readyState = 3;
      sockets[0]!.listeners.get('close')!({ code });
      await expect(pending).rejects.toBe(replaced ? 'NATIVE_BRIDGE_CLIENT_REPLACED' : 'NATIVE_BRIDGE_DISCONNECTED');
      expect([told, bridge.clientReplaced]).toEqual(replaced ? [1, true] : [0, false]);
      const next = bridge.invoke('get_vpn_state').catch((error: unknown) => error);
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (replaced) {
        expect(await next).toBe('NATIVE_BRIDGE_CLIENT_REPLACED');
        await expect(bridge.listen('vpn://state', () => undefined)).rejects.toThrow('NATIVE_BRIDGE_CLIENT_REPLACED');
        // A late subscriber hears it at once; nobody reaches out again.
        bridge.onClientReplaced(() => (told += 1));
        expect(told).toBe(2);
        expect(sockets).toHaveLength(1);
      } else {
        expect(sockets).toHaveLength(2);
      }
    }
  });
});
