// Messages between the page and the native side. Every transport carries these as JSON text.

export interface InvokeMessage {
  type: 'invoke';
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export type ResultMessage =
  | { type: 'result'; id: number; ok: true; value: unknown }
  | { type: 'result'; id: number; ok: false; error: string };

export interface EventMessage {
  type: 'event';
  event: string;
  payload: unknown;
}

export type NativeMessage = ResultMessage | EventMessage;

export function encodeInvoke(id: number, cmd: string, args: Record<string, unknown>): string {
  const message: InvokeMessage = { type: 'invoke', id, cmd, args };
  return JSON.stringify(message);
}

/** Parses a native message; null for anything that is not a well-formed result or event. */
export function decodeNativeMessage(text: unknown): NativeMessage | null {
  let value: unknown = text;
  if (typeof text === 'string') {
    try {
      value = JSON.parse(text);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== 'object') return null;
  const message = value as Record<string, unknown>;
  if (message.type === 'result') {
    if (typeof message.id !== 'number' || !Number.isSafeInteger(message.id)) return null;
    if (message.ok === true) return { type: 'result', id: message.id, ok: true, value: message.value ?? null };
    if (message.ok === false) {
      const error = typeof message.error === 'string' ? message.error : String(message.error ?? '');
      return { type: 'result', id: message.id, ok: false, error };
    }
    return null;
  }
  if (message.type === 'event' && typeof message.event === 'string' && message.event) {
    return { type: 'event', event: message.event, payload: message.payload ?? null };
  }
  return null;
}
