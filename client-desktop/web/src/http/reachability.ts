// Reachability probe: a bounded GET that never fails and never holds more than two slots.
import { discardBody } from './body';

export const MAX_REACHABILITY_PROBES = 2;
export const DEFAULT_REACHABILITY_TIMEOUT_MS = 2500;
export const REACHABILITY_TIMEOUT_REASON = 'NETWORK_REACHABILITY_TIMEOUT';

let probesInFlight = 0;

export function reachabilityProbesInFlight(): number {
  return probesInFlight;
}

export function isReachableResponse(response: Pick<Response, 'status' | 'type' | 'redirected'>): boolean {
  const status = response.status;
  if (!Number.isInteger(status) || status < 100 || status > 599) return false;
  if (response.type === 'opaqueredirect' || response.redirected) return false;
  if (status >= 300 && status <= 399) return false;
  return status !== 407 && status !== 511;
}

export async function probeReachability(
  url: string,
  timeoutMs: number = DEFAULT_REACHABILITY_TIMEOUT_MS,
  fetchImpl: typeof fetch = (input, init) => fetch(input, init),
  onCapacityExhausted?: () => void,
): Promise<boolean> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol !== 'https:' && parsed.protocol !== 'http:') return false;
  if (probesInFlight >= MAX_REACHABILITY_PROBES) {
    try {
      onCapacityExhausted?.();
    } catch {
      // The caller's reaction is its own business.
    }
    return false;
  }
  probesInFlight += 1;
  const controller = new AbortController();
  let request: Promise<Response>;
  try {
    request = fetchImpl(parsed.href, {
      method: 'GET',
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'manual',
      signal: controller.signal,
    });
  } catch {
    probesInFlight -= 1;
    return false;
  }
  const release = () => {
    probesInFlight -= 1;
  };
  request.then(release, release);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<boolean>((resolve) => {
    timer = setTimeout(() => {
      controller.abort(REACHABILITY_TIMEOUT_REASON);
      resolve(false);
    }, Math.max(1, timeoutMs));
  });
  const answer = request.then(
    (response) => {
      discardBody(response);
      return isReachableResponse(response);
    },
    () => false,
  );
  try {
    return await Promise.race([answer, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
