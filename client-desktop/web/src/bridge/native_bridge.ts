// The command bridge: named commands with one camelCase argument object, and native events.
import { decodeNativeMessage, encodeInvoke } from './protocol';
import { BRIDGE_CLIENT_REPLACED, BRIDGE_DISCONNECTED, type Transport, selectTransport } from './transports';

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: NativeEvent<T>) => void;
export type Unlisten = () => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export class NativeBridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private readonly replacedHandlers: Array<() => void> = [];
  private replaced = false;

  constructor(readonly transport: Transport) {
    transport.onMessage = (message) => this.receive(message);
    transport.onDisconnect = (reason) => this.failPending(reason);
    transport.onReplaced = () => this.clientWasReplaced();
  }

  /** True once the native side said that this page's client was replaced; it stays so. */
  get clientReplaced(): boolean {
    return this.replaced;
  }

  /** Calls `handler` once when this page's client is found replaced (at once if it already was). */
  onClientReplaced(handler: () => void): void {
    if (this.replaced) {
      handler();
      return;
    }
    this.replacedHandlers.push(handler);
  }

  /**
   * Calls a native command. Resolves with its JSON result; rejects with the native error text.
   * The caller bounds the wait (withTimeout); a reply that comes too late is ignored there.
   */
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (this.replaced) return Promise.reject(BRIDGE_CLIENT_REPLACED);
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      this.transport.ready().then(
        () => {
          if (!this.pending.has(id)) return;
          try {
            this.transport.send(encodeInvoke(id, cmd, args));
          } catch (error) {
            this.pending.delete(id);
            reject(error instanceof Error ? error.message : String(error));
          }
        },
        (error: unknown) => {
          this.pending.delete(id);
          reject(error instanceof Error ? error.message : String(error));
        },
      );
    });
  }

  /** Listens to a native event; resolves with the unlisten function once the listener is in place. */
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    await this.transport.ready();
    let handlers = this.listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      this.listeners.set(event, handlers);
    }
    const entry = handler as EventHandler;
    handlers.add(entry);
    return () => {
      this.listeners.get(event)?.delete(entry);
    };
  }

  /** Replies still awaited (for tests and diagnostics). */
  get pendingCount(): number {
    return this.pending.size;
  }

  private receive(raw: unknown): void {
    const message = decodeNativeMessage(raw);
    if (!message) return;
    if (message.type === 'result') {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.ok) waiter.resolve(message.value);
      else waiter.reject(message.error);
      return;
    }
    const handlers = this.listeners.get(message.event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler({ event: message.event, payload: message.payload });
      } catch (error) {
        console.warn('[event] handler failed', message.event, error instanceof Error ? error.message : '');
      }
    }
  }

  private clientWasReplaced(): void {
    if (this.replaced) return;
    this.replaced = true;
    this.failPending(BRIDGE_CLIENT_REPLACED);
    for (const handler of this.replacedHandlers.splice(0)) {
      try {
        handler();
      } catch (error) {
        console.warn('[bridge] client-replaced handler failed', error instanceof Error ? error.message : '');
      }
    }
  }

  private failPending(reason: string): void {
    const waiters = [...this.pending.values()];
    this.pending.clear();
    for (const waiter of waiters) waiter.reject(reason || BRIDGE_DISCONNECTED);
  }
}

let shared: NativeBridge | null = null;

/** The page's bridge, created on first use over the transport the shell offers. */
export function nativeBridge(): NativeBridge {
  if (!shared) shared = new NativeBridge(selectTransport());
  return shared;
}

/** Replaces the page's bridge (tests). */
export function setNativeBridge(bridge: NativeBridge | null): void {
  shared = bridge;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return nativeBridge().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return nativeBridge().listen<T>(event, handler);
}

/** True once this page's client was found replaced by another (see `onClientReplaced`). */
export function isClientReplaced(): boolean {
  return nativeBridge().clientReplaced;
}

export function onClientReplaced(handler: () => void): void {
  nativeBridge().onClientReplaced(handler);
}
