// The ways a page can reach the native side. All of them carry the same JSON messages.

export type TransportKind = 'webview2' | 'webkitgtk' | 'fake' | 'websocket' | 'unavailable';

export interface Transport {
  readonly kind: TransportKind;
  /** Resolves once messages can be sent; fails when the channel cannot be opened. */
  ready(): Promise<void>;
  send(text: string): void;
  /** Set by the bridge: called with every message from the native side. */
  onMessage: ((message: unknown) => void) | null;
  /** Set by the bridge: called when the channel is lost (replies in flight will never come). */
  onDisconnect: ((reason: string) => void) | null;
  /**
   * Set by the bridge: called once when the native side says that this page's client has been
   * replaced by another (a restart); the channel never comes back.
   */
  onReplaced: (() => void) | null;
}

export const BRIDGE_UNAVAILABLE = 'NATIVE_BRIDGE_UNAVAILABLE';
export const BRIDGE_DISCONNECTED = 'NATIVE_BRIDGE_DISCONNECTED';
/** Every call of a page whose client was replaced fails with this, without reaching out. */
export const BRIDGE_CLIENT_REPLACED = 'NATIVE_BRIDGE_CLIENT_REPLACED';
/**
 * The headless shell's close code for a page whose token is not the running client's: the
 * client that served the page has ended and another one now listens on its address.
 */
export const BRIDGE_CLIENT_REPLACED_CLOSE_CODE = 4001;
export const BRIDGE_TOKEN_PARAMETER = 'bridge-token';
export const BRIDGE_SOCKET_PATH = '/__bridge';

/** The page-global receiver that the GTK shell and the test fake call with native messages. */
export interface PageReceiver {
  receive(text: string): void;
}

declare global {
  interface Window {
    chrome?: {
      webview?: {
        postMessage(message: string): void;
        addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
      };
    };
    webkit?: { messageHandlers?: { corvane?: { postMessage(message: string): void } } };
    __corvaneFakeBridge?: { postMessage(message: string): void };
    __corvaneBridge?: PageReceiver;
  }
}

abstract class BaseTransport implements Transport {
  abstract readonly kind: TransportKind;
  onMessage: ((message: unknown) => void) | null = null;
  onDisconnect: ((reason: string) => void) | null = null;
  onReplaced: (() => void) | null = null;
  ready(): Promise<void> {
    return Promise.resolve();
  }
  abstract send(text: string): void;
  protected deliver(message: unknown): void {
    this.onMessage?.(message);
  }
  /** Installs `window.__corvaneBridge.receive` for shells that push messages by evaluating script. */
  protected installPageReceiver(win: Window): void {
    win.__corvaneBridge = { receive: (text: string) => this.deliver(text) };
  }
}

class WebView2Transport extends BaseTransport {
  readonly kind = 'webview2';
  constructor(private readonly webview: NonNullable<NonNullable<Window['chrome']>['webview']>) {
    super();
    webview.addEventListener('message', (event) => this.deliver(event.data));
  }
  send(text: string): void {
    this.webview.postMessage(text);
  }
}

class PageReceiverTransport extends BaseTransport {
  constructor(
    readonly kind: 'webkitgtk' | 'fake',
    private readonly target: { postMessage(message: string): void },
    win: Window,
  ) {
    super();
    this.installPageReceiver(win);
  }
  send(text: string): void {
    this.target.postMessage(text);
  }
}

type SocketFactory = (url: string) => WebSocket;
const SOCKET_OPEN = 1;

/** Loopback WebSocket of the headless shell, on the origin that served the page. */
export class WebSocketTransport extends BaseTransport {
  readonly kind = 'websocket';
  private socket: WebSocket | null = null;
  private opening: Promise<WebSocket> | null = null;
  /** Set for good once the shell said that this page's client was replaced. */
  private replaced = false;

  constructor(
    readonly url: string,
    private readonly createSocket: SocketFactory = (address) => new WebSocket(address),
  ) {
    super();
  }

  ready(): Promise<void> {
    return this.open().then(() => undefined);
  }

  send(text: string): void {
    if (this.replaced) throw new Error(BRIDGE_CLIENT_REPLACED);
    const socket = this.socket;
    if (socket && socket.readyState === SOCKET_OPEN) {
      socket.send(text);
      return;
    }
    throw new Error(BRIDGE_DISCONNECTED);
  }

  private open(): Promise<WebSocket> {
    if (this.replaced) return Promise.reject(new Error(BRIDGE_CLIENT_REPLACED));
    if (this.socket && this.socket.readyState === SOCKET_OPEN) return Promise.resolve(this.socket);
    if (this.opening) return this.opening;
    this.opening = new Promise<WebSocket>((resolve, reject) => {
      let socket: WebSocket;
      try {
        socket = this.createSocket(this.url);
      } catch (error) {
        this.opening = null;
        reject(error);
        return;
      }
      let opened = false;
      socket.addEventListener('open', () => {
        opened = true;
        this.socket = socket;
        this.opening = null;
        resolve(socket);
      });
      socket.addEventListener('message', (event: MessageEvent) => this.deliver(event.data));
      socket.addEventListener('close', (event: CloseEvent) => {
        if (this.socket === socket) this.socket = null;
        const replaced = event.code === BRIDGE_CLIENT_REPLACED_CLOSE_CODE;
        if (replaced) this.replaced = true;
        if (!opened) {
          this.opening = null;
          reject(new Error(replaced ? BRIDGE_CLIENT_REPLACED : BRIDGE_UNAVAILABLE));
        } else {
          this.onDisconnect?.(replaced ? BRIDGE_CLIENT_REPLACED : BRIDGE_DISCONNECTED);
        }
        if (replaced) this.onReplaced?.();
      });
    });
    return this.opening;
  }
}

class UnavailableTransport extends BaseTransport {
  readonly kind = 'unavailable';
  ready(): Promise<void> {
    return Promise.reject(new Error(BRIDGE_UNAVAILABLE));
  }
  send(): void {
    throw new Error(BRIDGE_UNAVAILABLE);
  }
}

/** The bridge token from the page address's fragment ("#bridge-token=<token>"), or null. */
export function bridgeTokenFromHash(hash: string): string | null {
  const fragment = hash.startsWith('#') ? hash.slice(1) : hash;
  for (const part of fragment.split('&')) {
    const separator = part.indexOf('=');
    if (separator < 0) continue;
    if (part.slice(0, separator) !== BRIDGE_TOKEN_PARAMETER) continue;
    const value = part.slice(separator + 1);
    try {
      const token = decodeURIComponent(value);
      return token ? token : null;
    } catch {
      return null;
    }
  }
  return null;
}

export function bridgeSocketUrl(location: Pick<Location, 'protocol' | 'host'>, token: string): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${BRIDGE_SOCKET_PATH}?token=${encodeURIComponent(token)}`;
}

/**
 * Picks the transport the hosting shell offers: the Windows web view's messaging, the GTK message
 * handler, the in-page test fake, or the headless shell's WebSocket (token in the fragment).
 */
export function selectTransport(win: Window = window): Transport {
  const webview = win.chrome?.webview;
  if (webview && typeof webview.postMessage === 'function') return new WebView2Transport(webview);
  const gtk = win.webkit?.messageHandlers?.corvane;
  if (gtk && typeof gtk.postMessage === 'function') return new PageReceiverTransport('webkitgtk', gtk, win);
  const fake = win.__corvaneFakeBridge;
  if (fake && typeof fake.postMessage === 'function') return new PageReceiverTransport('fake', fake, win);
  const token = bridgeTokenFromHash(win.location.hash);
  if (token) return new WebSocketTransport(bridgeSocketUrl(win.location, token));
  return new UnavailableTransport();
}
