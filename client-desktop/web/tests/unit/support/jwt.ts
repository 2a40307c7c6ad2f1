// Unsigned tokens for tests: the header and the claims as base64url JSON, and a dummy signature.
const base64url = (value: unknown) => btoa(JSON.stringify(value)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

export const jwt = (claims: object) => `${base64url({ alg: 'none' })}.${base64url(claims)}.sig`;
