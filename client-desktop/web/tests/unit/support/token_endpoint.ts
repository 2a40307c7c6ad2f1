// A scripted token endpoint for `fetch`: each request's form is kept, each takes the next reply
// (a 500 once they run out); a 'hang' reply never answers and fails only when its signal aborts.
export type TokenReply = { status: number; body: unknown } | 'hang';

export function tokenEndpointFetch(next: () => TokenReply | undefined, forms: URLSearchParams[]) {
  return (_url: string, init: RequestInit): Promise<Response> => {
    forms.push(new URLSearchParams(String(init.body)));
    const reply = next() ?? { status: 500, body: {} };
    if (reply === 'hang') {
      return new Promise((_resolve, reject) =>
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
      );
    }
    return Promise.resolve(
      new Response(JSON.stringify(reply.body), { status: reply.status, headers: { 'content-type': 'application/json' } }),
    );
  };
}
