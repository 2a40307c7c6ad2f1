// @vitest-environment happy-dom
// Service tokens for the broker: reuse of a cached token, a token the requester rejected, the
// token endpoint's refusals, and the answers `complete_token_request` receives.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { FakeTransport } from './support/fake_transport';
import { jwt } from './support/jwt';
import { tokenEndpointFetch, type TokenReply } from './support/token_endpoint';

const client = { authenticated: true, refreshToken: 'rt' as string | null };
const primary = { getAccessToken: async () => 'primary', clearAccessToken: async () => undefined };
const rotated: string[] = [];

vi.mock('../../src/auth/identity_client', () => ({
  readClientAuthenticated: async () => client.authenticated,
  readPrimaryRefreshToken: async () => client.refreshToken,
  storeRotatedRefreshToken: async (token: string) => void rotated.push(token),
  clearBrowserTokens: async () => true,
  forgetModelSessionClient: () => undefined,
  loadModelSessionClient: async () => null,
  keepModelSessionClient: () => undefined,
  primaryClient: () => primary,
  hardRecovery: () => new Promise(() => undefined),
  armStallRecovery: () => () => undefined,
  waitForPaint: async () => undefined,
  pageControl: { reload: vi.fn() },
}));

const NOW = 1_800_000_000;
const OCR = 'https://api.corvane.ai/my-ocr-app';
const ASR = 'https://asr.corvane.ai/api';

let replies: TokenReply[];
let forms: URLSearchParams[];
let transport: FakeTransport;
let tokens: typeof import('../../src/tokens/service_token');
let state: typeof import('../../src/auth/session_state');
let startSignIn: Mock<() => Promise<void>>;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.setSystemTime(NOW * 1000);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  client.authenticated = true;
  client.refreshToken = 'rt';
  rotated.length = 0;
  replies = [];
  forms = [];
  vi.stubGlobal('fetch', tokenEndpointFetch(() => replies.shift(), forms));
  document.body.innerHTML = '<div id="app"></div>';
  transport = new FakeTransport();
  transport.answers.set('get_auth_generation', { value: 4 });
  transport.answers.set('complete_token_request', { value: null });
  transport.answers.set('set_access_token', { value: null });
  transport.answers.set('set_llm_access_token', { value: null });
  transport.answers.set('record_client_failure', { value: null });
  const bridge = await import('../../src/bridge/native_bridge');
  bridge.setNativeBridge(new bridge.NativeBridge(transport));
  const shell = await import('../../src/shell/pages');
  shell.renderPages();
  state = await import('../../src/auth/session_state');
  state.sessionState.signedIn = true;
  tokens = await import('../../src/tokens/service_token');
  startSignIn = vi.fn(async () => undefined);
  tokens.setReauthSignInStarter(startSignIn);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const ocrRequest = (extra: Record<string, unknown> = {}) => ({ requestId: 'r1', service: 'ocr', audience: OCR, authGeneration: 4, ...extra });

describe('requestServiceToken', () => {
  it('answers a cached token with 301 s left and renews one with 300 s left', async () => {
    tokens.serviceTokens.set(OCR, { token: 'cached', expiresAt: NOW + 301 });
    expect(await tokens.requestServiceToken(ocrRequest())).toEqual({ token: 'cached', expiresAt: NOW + 301 });
    expect(forms).toHaveLength(0);

    const fresh = jwt({ aud: [OCR], exp: NOW + 3600 });
    replies = [{ status: 200, body: { access_token: fresh, refresh_token: 'rt-2' } }];
    tokens.serviceTokens.set(OCR, { token: 'cached', expiresAt: NOW + 300 });
    expect(await tokens.requestServiceToken(ocrRequest())).toEqual({ token: fresh, expiresAt: NOW + 3600 });
    expect([...forms[0]!.entries()]).toEqual([
      ['client_id', 'corvanedesktopclient1'],
      ['grant_type', 'refresh_token'],
      ['refresh_token', 'rt'],
      ['resource', OCR],
    ]);
    expect(rotated).toEqual(['rt-2']);
  });

  it('renews a cached token whose hash the requester rejected, in any letter case', async () => {
    tokens.serviceTokens.set(OCR, { token: 'cached', expiresAt: NOW + 3000 });
    const opaque = 'opaque-but-right-audience';
    replies = [{ status: 200, body: { access_token: jwt({ aud: OCR }) } }];
    const { tokenDigest } = await import('../../src/auth/token_commits');
    const answer = await tokens.requestServiceToken(ocrRequest({ rejectedTokenSha256: (await tokenDigest('cached')).toUpperCase() }));
    expect(answer.expiresAt).toBe(NOW + 3300);
    expect(forms).toHaveLength(1);
    // Another token's hash leaves the cached one usable.
    expect((await tokens.requestServiceToken(ocrRequest({ rejectedTokenSha256: await tokenDigest(opaque) }))).token).toBe(answer.token);
  });

  it.each([
    [{ service: 'ocr', audience: ASR }, 'AUDIENCE_NOT_ALLOWED'],
    [{ service: 'llm', audience: OCR }, 'AUDIENCE_NOT_ALLOWED'],
  ])('refuses %o with %s', async (pair, code) => {
    await expect(tokens.requestServiceToken(ocrRequest(pair))).rejects.toThrow(code);
  });

  it.each([
    [{ status: 400, body: { error: 'invalid_target' } }, 'LINK_REAUTH_REQUIRED'],
    [{ status: 401, body: {} }, 'LINK_REAUTH_REQUIRED'],
    [{ status: 400, body: { error: 'unauthorized_client' } }, 'LINK_REAUTH_REQUIRED'],
    [{ status: 500, body: { error: 'invalid_grant' } }, 'LINK_REAUTH_REQUIRED'],
    [{ status: 400, body: { error: 'server_error' } }, 'TOKEN_REFRESH_FAILED'],
    [{ status: 200, body: { access_token: '' } }, 'TOKEN_REFRESH_FAILED'],
    [{ status: 200, body: { access_token: jwt({ aud: ASR }) } }, 'TOKEN_REFRESH_FAILED'],
  ])('token endpoint answer %o fails with %s', async (reply, code) => {
    replies = [reply];
    await expect(tokens.requestServiceToken(ocrRequest())).rejects.toThrow(code);
  });

  it('answers LINK_NOT_LOGGED_IN without a refresh token', async () => {
    client.refreshToken = null;
    await expect(tokens.requestServiceToken(ocrRequest())).rejects.toThrow('LINK_NOT_LOGGED_IN');
    expect(forms).toHaveLength(0);
  });
});

describe('handleTokenRequest', () => {
  const completions = () => transport.callsOf('complete_token_request').map((call) => call.args);

  it('answers "invalid_target" with LINK_REAUTH_REQUIRED, opens the login page and starts a sign-in', async () => {
    replies = [{ status: 400, body: { error: 'invalid_target' } }];
    await tokens.handleTokenRequest(ocrRequest());
    expect(completions()).toEqual([{ requestId: 'r1', errorCode: 'LINK_REAUTH_REQUIRED', expectedAuthGeneration: 4 }]);
    expect(document.getElementById('page-login')?.classList.contains('active')).toBe(true);
    expect(document.body.textContent).toContain('登录授权需要更新，请在浏览器中确认后继续使用 VA-vozez');
    expect(startSignIn).toHaveBeenCalledTimes(1);
  });

  it('answers SESSION_CHANGED for an older auth generation and LINK_NOT_LOGGED_IN when signed out', async () => {
    await tokens.handleTokenRequest(ocrRequest({ authGeneration: 3 }));
    state.sessionState.signedIn = false;
    await tokens.handleTokenRequest(ocrRequest({ requestId: 'r2' }));
    expect(completions()).toEqual([
      { requestId: 'r1', errorCode: 'SESSION_CHANGED', expectedAuthGeneration: 3 },
      { requestId: 'r2', errorCode: 'LINK_NOT_LOGGED_IN', expectedAuthGeneration: 4 },
    ]);
  });

  it('answers a token with its expiry', async () => {
    const fresh = jwt({ aud: OCR, exp: NOW + 1800 });
    replies = [{ status: 200, body: { access_token: fresh } }];
    await tokens.handleTokenRequest(ocrRequest());
    expect(completions()).toEqual([{ requestId: 'r1', token: fresh, expiresAt: NOW + 1800, expectedAuthGeneration: 4 }]);
  });

  it('answers a model-token recovery without exp with an expiry 3300 s ahead', async () => {
    const session = await import('../../src/auth/session');
    session.tokenState.primaryAccessToken = { token: 'primary', expiresAt: NOW + 3000 };
    const model = jwt({ aud: 'https://llm.corvane.example', scope: 'openid llm:invoke' });
    replies = [{ status: 200, body: { access_token: model } }];
    await tokens.handleTokenRequest({ requestId: 'm1', service: 'llm-recovery', audience: '', authGeneration: 4 });
    expect(completions()).toEqual([{ requestId: 'm1', token: model, expiresAt: NOW + 3300, expectedAuthGeneration: 4 }]);
    expect(forms[0]?.get('scope')).toBe('llm:invoke');
    expect(transport.callsOf('set_llm_access_token').map((c) => c.args.token)).toEqual([model]);
  });
});
