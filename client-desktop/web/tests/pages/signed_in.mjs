// A signed-in page for the browser tests: a stored sign-in on the fake native side and a
// stand-in identity provider whose token endpoint the test answers per resource.
import { fakeCalls, openInterface } from './harness.mjs';
import { DISCOVERY_PATH, discoveryDocument, IDP } from './identity_provider.mjs';

export const NOW = new Date('2026-01-05T09:00:00Z');
export const NOW_S = Math.floor(NOW.getTime() / 1000);
export const RESOURCES = {
  provisioning: 'https://provision.corvane.example',
  llm: 'https://llm.corvane.example',
  ocr: 'https://api.corvane.ai/my-ocr-app',
  appStore: 'https://app-store.corvane.ai/api',
};

const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
export const jwt = (claims) => `${b64url({ alg: 'none' })}.${b64url(claims)}.sig`;

/**
 * Opens the interface signed in. `token(form)` answers the token endpoint for resources other
 * than the provisioning API and the model gateway ({status, body} or a promise of one); every
 * token request is listed in `tokenRequests`. `control.hangPrimary` leaves primary token requests
 * unanswered from the moment it is set.
 */
export async function openSignedIn({ token = () => ({ status: 500, body: {} }), answers = {}, control = {} } = {}) {
  const tokenRequests = [];
  const primary = jwt({ sub: 'alice', aud: RESOURCES.provisioning, exp: NOW_S + 3600 });
  const model = jwt({ sub: 'alice', aud: RESOURCES.llm, scope: 'llm:invoke', exp: NOW_S + 3600 });
  const outsideRoute = async (route, url) => {
    if (url.origin !== IDP) return false;
    if (url.pathname === DISCOVERY_PATH) {
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(discoveryDocument()) });
      return true;
    }
    const form = new URLSearchParams(route.request().postData() ?? '');
    tokenRequests.push(form);
    const resource = form.get('resource');
    let answer;
    if (resource === RESOURCES.provisioning && control.hangPrimary) answer = 'hang';
    else if (resource === RESOURCES.provisioning) answer = { status: 200, body: { access_token: primary, expires_in: 3600, token_type: 'Bearer', scope: 'openid' } };
    else if (resource === RESOURCES.llm) answer = { status: 200, body: { access_token: model, token_type: 'Bearer' } };
    else answer = await token(form);
    if (answer === 'hang') return true;
    await route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) });
    return true;
  };
  const browser = await openInterface({
    outsideRoute,
    clock: NOW,
    answers: {
      is_authenticated: { value: true },
      get_auth_generation: { value: 5 },
      set_access_token: { value: null },
      set_llm_access_token: { value: null },
      load_model_session: { value: null },
      record_client_failure: { value: null },
      complete_token_request: { value: null },
      ziti_list_services: { value: [] },
      'plugin:opener|open_url': { value: null },
      ...answers,
    },
  });
  const { page } = browser;
  await page.addInitScript(() => {
    const install = () => {
      const bridge = window.__corvaneFakeBridge;
      if (!bridge) return setTimeout(install, 0);
      bridge.handle = (call) =>
        call.cmd === 'primary_login_storage' && call.args.request.operation === 'read'
          ? { value: { idToken: 'stored-id-token', refreshToken: 'stored-refresh-token' } }
          : undefined;
    };
    install();
  });
  await page.goto(`${browser.origin}/`);
  await page.waitForSelector('#page-home.active');
  return { ...browser, tokenRequests, calls: (cmd) => fakeCalls(page, cmd) };
}
