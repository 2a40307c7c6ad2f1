// Where the identity-provider client keeps its items. On Windows the ID and refresh tokens go to
// the native primary login record (DPAPI-protected); the access-token cache stays in memory only;
// everything else stays in the client's default browser storage.

export type StorageItem = 'idToken' | 'refreshToken' | 'accessToken' | 'signInSession';

export interface ClientStorage {
  getItem(key: StorageItem): Promise<string | null>;
  setItem(key: StorageItem, value: string | null): Promise<void>;
  removeItem(key: StorageItem): Promise<void>;
}

/** Items in a map; nothing persisted. */
export class MemoryTokenStorage implements ClientStorage {
  readonly values = new Map<string, string>();

  async getItem(key: StorageItem): Promise<string | null> {
    return this.values.get(key) ?? null;
  }
  async setItem(key: StorageItem, value: string | null): Promise<void> {
    if (value === null || value === undefined) this.values.delete(key);
    else this.values.set(key, value);
  }
  async removeItem(key: StorageItem): Promise<void> {
    this.values.delete(key);
  }
  clear(): void {
    this.values.clear();
  }
}

/** The client's default storage: local storage under "logto:<appId>:<item>", the sign-in session in session storage. */
export class BrowserTokenStorage implements ClientStorage {
  constructor(private readonly appId: string) {}

  key(item: StorageItem): string {
    return `logto:${this.appId}:${item}`;
  }
  private area(item: StorageItem): Storage {
    return item === 'signInSession' ? window.sessionStorage : window.localStorage;
  }
  async getItem(item: StorageItem): Promise<string | null> {
    return this.area(item).getItem(this.key(item));
  }
  async setItem(item: StorageItem, value: string | null): Promise<void> {
    if (value === null || value === undefined) this.area(item).removeItem(this.key(item));
    else this.area(item).setItem(this.key(item), value);
  }
  async removeItem(item: StorageItem): Promise<void> {
    this.area(item).removeItem(this.key(item));
  }
}

export interface Tokens {
  idToken: string | null;
  refreshToken: string | null;
}

export type PrimaryLoginRequest =
  | { operation: 'read' }
  | { operation: 'import'; tokens: Tokens }
  | { operation: 'set'; key: 'idToken' | 'refreshToken'; value: string }
  | { operation: 'remove'; key: 'idToken' | 'refreshToken' };

/** Sends one request to `primary_login_storage`, bound to the session of the moment it was captured. */
export type NativeLoginCall = (request: PrimaryLoginRequest) => Promise<unknown>;

function isTokenItem(key: StorageItem): key is 'idToken' | 'refreshToken' {
  return key === 'idToken' || key === 'refreshToken';
}

function readTokens(value: unknown): Tokens | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as Record<string, unknown>;
  const text = (field: unknown) => (typeof field === 'string' ? field : null);
  return { idToken: text(record.idToken), refreshToken: text(record.refreshToken) };
}

/**
 * The Windows storage of the primary client. Token calls run strictly one after another; the
 * first get or set imports tokens an older build left in browser storage, which are then removed.
 * The access-token cache is kept in `memory`, never in browser storage.
 */
export class PrimaryLoginStorageAdapter implements ClientStorage {
  tail: Promise<unknown> = Promise.resolve();
  migrated = false;
  cleanupScheduled = false;
  readonly memory = new MemoryTokenStorage();

  constructor(
    readonly legacy: ClientStorage,
    private readonly captureCall: () => NativeLoginCall,
    private readonly nextTurn: (task: () => void) => void = (task) => setTimeout(task, 0),
  ) {}

  getItem(key: StorageItem): Promise<string | null> {
    if (key === 'accessToken') return this.memory.getItem(key);
    if (!isTokenItem(key)) return this.legacy.getItem(key);
    const call = this.captureCall();
    return this.queue(async () => {
      await this.migrate(call);
      const tokens = readTokens(await call({ operation: 'read' }));
      return tokens ? tokens[key] : null;
    });
  }

  setItem(key: StorageItem, value: string | null): Promise<void> {
    if (value === null || value === undefined) return this.removeItem(key);
    if (key === 'accessToken') return this.memory.setItem(key, value);
    if (!isTokenItem(key)) return this.legacy.setItem(key, value);
    const call = this.captureCall();
    return this.queue(async () => {
      await this.migrate(call);
      await call({ operation: 'set', key, value });
    });
  }

  removeItem(key: StorageItem): Promise<void> {
    if (key === 'accessToken') return this.memory.removeItem(key);
    if (!isTokenItem(key)) return this.legacy.removeItem(key);
    const call = this.captureCall();
    return this.queue(async () => {
      await call({ operation: 'remove', key });
      this.migrated = true;
      this.scheduleCleanup();
    });
  }

  private queue<T>(task: () => Promise<T>): Promise<T> {
    const result = this.tail.then(task, task);
    this.tail = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }

  private async migrate(call: NativeLoginCall): Promise<void> {
    if (this.migrated) return;
    const stored = await call({ operation: 'read' });
    if (stored === null || stored === undefined) {
      const [idToken, refreshToken] = await Promise.all([
        this.legacy.getItem('idToken').catch(() => null),
        this.legacy.getItem('refreshToken').catch(() => null),
      ]);
      await call({ operation: 'import', tokens: { idToken, refreshToken } });
      this.scheduleCleanup();
    }
    this.migrated = true;
  }

  private scheduleCleanup(): void {
    if (this.cleanupScheduled) return;
    this.cleanupScheduled = true;
    this.nextTurn(() => {
      // An access-token cache that an older build kept in browser storage goes as well.
      for (const item of ['idToken', 'refreshToken', 'accessToken'] as const) {
        this.legacy.removeItem(item).catch(() => undefined);
      }
    });
  }
}
