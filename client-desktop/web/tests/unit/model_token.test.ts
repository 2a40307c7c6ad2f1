// @vitest-environment happy-dom
// The model token: the fallback from a rejected model session to the primary sign-in, a token
// without the model scope leading to the model grant, and the exchange's own 12 s abort.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { FakeTransport } from './support/fake_transport';
import { jwt } from './support/jwt';
import { tokenEndpointFetch, type TokenReply } from './support/token_endpoint';

const client = { authenticated: true, refreshToken: 'primary-rt' as string | null };
const modelClient = {
  getRefreshToken: async () => 'model-rt',
  getIdToken: async () => 'model-id',
};
const loaded = { client: null as typeof modelClient | null };
const hardRecovery = vi.fn((_site: unknown) => new Promise<never>(() => undefined));
const primary = { getAccessToken: async () => 'primary', clearAccessToken: async () => undefined };

vi.mock('../../src/auth/identity_client', () => ({
  readClientAuthenticated: async () => client.authenticated,
  readPrimaryRefreshToken: async () => client.refreshToken,
  storeRotatedRefreshToken: async () => undefined,
  clearBrowserTokens: async () => true,
  forgetModelSessionClient: () => undefined,
  loadModelSessionClient: async () => loaded.client,
  keepModelSessionClient: (_generation: number, value: typeof modelClient | null) => {
    loaded.client = value;
  },
  primaryClient: () => primary,
  hardRecovery: (site: unknown) => hardRecovery(site),
  armStallRecovery: () => () => undefined,
  waitForPaint: async () => undefined,
  pageControl: { reload: vi.fn() },
}));

const NOW = 1_800_000_000;
const LLM = 'https://llm.corvane.example';

let replies: TokenReply[];
let forms: URLSearchParams[];
let transport: FakeTransport;
let model: typeof import('../../src/tokens/model_token');
let session: typeof import('../../src/auth/session');
let startGrant: Mock<() => Promise<void>>;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.setSystemTime(NOW * 1000);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  client.authenticated = true;
  client.refreshToken = 'primary-rt';
  loaded.client = null;
  hardRecovery.mockClear();
  replies = [];
  forms = [];
  vi.stubGlobal('fetch', tokenEndpointFetch(() => replies.shift(), forms));
  document.body.innerHTML = '<button id="home-model-status"></button>';
  transport = new FakeTransport();
  transport.answers.set('get_auth_generation', { value: 6 });
  transport.answers.set('is_authenticated', { value: true });
  transport.answers.set('set_llm_access_token', { value: null });
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  const state = await import('../../src/auth/session_state');
  state.sessionState.signedIn = true;
  session = await import('../../src/auth/session');
  model = await import('../../src/tokens/model_token');
  startGrant = vi.fn(async () => undefined);
  model.setModelGrantStarter(() => true, startGrant);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const good = jwt({ aud: [LLM, 'other'], scope: 'openid llm:invoke', exp: NOW + 3600 });

describe('getModelAccessToken', () => {
  it('falls back to the primary refresh token when the model session is rejected and commits without a model session', async () => {
    loaded.client = modelClient;
    replies = [
      { status: 400, body: { error: 'invalid_grant' } },
      { status: 200, body: { access_token: good } },
    ];
    expect(await model.getModelAccessToken()).toBe(good);
    expect(forms.map((form) => form.get('refresh_token'))).toEqual(['model-rt', 'primary-rt']);
    expect(forms[1]?.get('resource')).toBe(LLM);
    expect(transport.callsOf('set_llm_access_token').map((c) => c.args)).toEqual([
      { token: good, expiresAt: NOW + 3600, expectedAuthGeneration: 6 },
    ]);
    expect(loaded.client).toBeNull();
  });

  it('commits a model-session token with its model session', async () => {
    loaded.client = modelClient;
    replies = [{ status: 200, body: { access_token: good } }];
    expect(await model.getModelAccessToken()).toBe(good);
    expect(transport.callsOf('set_llm_access_token')[0]?.args.modelSession).toEqual({ idToken: 'model-id', refreshToken: 'model-rt' });
  });

  it('a token without "llm:invoke" sets the authorisation flag; two positive checks 1 s apart start one model grant', async () => {
    replies = [{ status: 200, body: { access_token: jwt({ aud: LLM, scope: 'openid' }) } }];
    expect(await model.getModelAccessToken()).toBeNull();
    expect(model.modelTokenState.authorizationRequired).toBe(true);
    await vi.advanceTimersByTimeAsync(999);
    expect(startGrant).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(startGrant).toHaveBeenCalledTimes(1);
    expect(model.modelTokenState.sessionIncomplete).toBe(true);
    expect(document.getElementById('home-model-status')?.textContent).toBe('模型需要单独授权，网络连接保持不变');
    // The flag keeps a second repair from opening another browser window.
    model.scheduleModelSessionRepair();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(startGrant).toHaveBeenCalledTimes(1);
  });

  it('a token endpoint silent for 12 s is an ordinary failure: aborted, no page reload, the kept token answered', async () => {
    session.tokenState.modelAccessToken = { token: 'kept', expiresAt: NOW + 100 };
    replies = ['hang'];
    const answer = model.getModelAccessToken();
    await vi.advanceTimersByTimeAsync(12_000);
    expect(await answer).toBe('kept');
    expect(hardRecovery).not.toHaveBeenCalled();
    expect(console.warn).toHaveBeenCalledWith('[llm-token] refresh failed:', 'LLM_TOKEN_REQUEST_STALLED_ABORTED');
  });
});
