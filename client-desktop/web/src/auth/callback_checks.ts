// The checks on a sign-in's authorisation URL and callback against the client's sign-in session.

interface SignInSession {
  state: string;
  redirectUri: string;
}

export function parseSignInSession(text: string | null): SignInSession | null {
  if (typeof text !== 'string') return null;
  try {
    const value = JSON.parse(text) as Record<string, unknown> | null;
    if (!value || typeof value !== 'object') return null;
    if (typeof value.state !== 'string' || value.state.length < 16) return null;
    if (typeof value.redirectUri !== 'string') return null;
    return { state: value.state, redirectUri: value.redirectUri };
  } catch {
    return null;
  }
}

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);

/** The loopback callback port of a URL, or null. */
export function callbackPortOf(url: string): number | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'http:' || !LOOPBACK_HOSTS.has(parsed.hostname.toLowerCase())) return null;
  if (parsed.pathname !== '/callback') return null;
  const port = Number(parsed.port);
  return Number.isSafeInteger(port) && port > 0 ? port : null;
}

export function redirectUriFor(port: number): string {
  return `http://localhost:${port}/callback`;
}

/** The callback matches the session: same origin and path as the redirect URI, same state. */
export function callbackMatchesSession(url: string, port: number, sessionText: string | null): boolean {
  if (callbackPortOf(url) !== port) return false;
  const session = parseSignInSession(sessionText);
  if (!session) return false;
  let callback: URL;
  let redirect: URL;
  try {
    callback = new URL(url);
    redirect = new URL(session.redirectUri);
  } catch {
    return false;
  }
  if (redirect.search !== '' || redirect.hash !== '' || session.redirectUri.includes('?') || session.redirectUri.includes('#')) return false;
  if (callback.origin !== redirect.origin || callback.pathname !== redirect.pathname) return false;
  return callback.searchParams.get('state') === session.state;
}

/** The authorisation URL matches the session the client just stored for this redirect URI. */
export function authorizationMatchesSession(url: string, redirectUri: string, sessionText: string | null): boolean {
  const session = parseSignInSession(sessionText);
  if (!session) return false;
  let target: URL;
  let expected: string;
  try {
    target = new URL(url);
    expected = new URL(redirectUri).href;
  } catch {
    return false;
  }
  if (target.protocol !== 'https:' && target.protocol !== 'http:') return false;
  return (
    session.redirectUri === expected &&
    target.searchParams.get('redirect_uri') === expected &&
    target.searchParams.get('state') === session.state
  );
}

