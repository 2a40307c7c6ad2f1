// Reading response bodies within a byte limit and a chunk limit.

export const MAX_BODY_CHUNKS = 4096;

function cancelQuietly(action: () => Promise<unknown> | unknown): void {
  try {
    Promise.resolve(action()).catch(() => undefined);
  } catch {
    // Cancelling is best effort.
  }
}

export async function readBoundedBody(response: Response, maxBytes: number): Promise<Uint8Array> {
  if (typeof maxBytes !== 'number' || !Number.isSafeInteger(maxBytes) || maxBytes < 0) {
    throw new RangeError('maxBytes must be a non-negative safe integer');
  }
  const declared = response.headers.get('content-length');
  if (declared !== null && declared.trim() !== '') {
    const length = Number(declared);
    if (Number.isFinite(length) && length > maxBytes) {
      discardBody(response);
      throw new Error(`RESPONSE_TOO_LARGE:${declared.trim()}:${maxBytes}`);
    }
  }
  if (!response.body) return new Uint8Array(0);
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (chunks.length + 1 > MAX_BODY_CHUNKS) {
        throw new Error(`RESPONSE_TOO_FRAGMENTED:${chunks.length + 1}:${MAX_BODY_CHUNKS}`);
      }
      total += value.byteLength;
      if (total > maxBytes) throw new Error(`RESPONSE_TOO_LARGE:${total}:${maxBytes}`);
      chunks.push(value);
    }
  } catch (error) {
    cancelQuietly(() => reader.cancel());
    throw error;
  } finally {
    try {
      reader.releaseLock();
    } catch {
      // Released already.
    }
  }
  const body = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    body.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return body;
}

export async function readBoundedText(response: Response, maxBytes: number): Promise<string> {
  return new TextDecoder('utf-8').decode(await readBoundedBody(response, maxBytes));
}

export async function readBoundedJson<T = unknown>(response: Response, maxBytes: number): Promise<T> {
  return JSON.parse(await readBoundedText(response, maxBytes)) as T;
}

/** Cancels a body that will not be read; failures are ignored. */
export function discardBody(response: Response): void {
  if (!response.body || response.bodyUsed) return;
  cancelQuietly(() => response.body?.cancel());
}
