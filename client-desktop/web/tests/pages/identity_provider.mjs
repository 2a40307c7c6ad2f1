// The discovery document of a stand-in identity provider for the page tests.
export const IDP = 'https://auth.corvane.example';

export function discoveryDocument(origin = IDP) {
  return {
    issuer: `${origin}/oidc`,
    authorization_endpoint: `${origin}/oidc/auth`,
    token_endpoint: `${origin}/oidc/token`,
    userinfo_endpoint: `${origin}/oidc/me`,
    end_session_endpoint: `${origin}/oidc/session/end`,
    revocation_endpoint: `${origin}/oidc/token/revocation`,
    jwks_uri: `${origin}/oidc/jwks`,
  };
}

export const DISCOVERY_PATH = '/oidc/.well-known/openid-configuration';
