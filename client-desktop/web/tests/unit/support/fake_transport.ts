// An in-memory transport for unit tests: scripted answers by command, a call log and events.
import type { Transport } from '../../../src/bridge/transports';

export type Answer =
  | { value: unknown }
  | { error: string }
  | { defer: true }
  | ((args: Record<string, unknown>) => { value: unknown } | { error: string } | { defer: true });

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeTransport implements Transport {
  readonly kind = 'fake' as const;
  onMessage: ((message: unknown) => void) | null = null;
  onDisconnect: ((reason: string) => void) | null = null;
  onReplaced: (() => void) | null = null;
  readonly calls: Call[] = [];
  readonly deferred: Call[] = [];
  answers = new Map<string, Answer>();

  ready(): Promise<void> {
    return Promise.resolve();
  }

  send(text: string): void {
    const message = JSON.parse(text) as { type: string; id: number; cmd: string; args: Record<string, unknown> };
    const call = { id: message.id, cmd: message.cmd, args: message.args };
    this.calls.push(call);
    const scripted = this.answers.get(message.cmd);
    const answer = typeof scripted === 'function' ? scripted(message.args) : scripted;
    if (!answer) return this.reply(call.id, { error: `FAKE_COMMAND_NOT_SCRIPTED: ${call.cmd}` });
    if ('defer' in answer) {
      this.deferred.push(call);
      return;
    }
    this.reply(call.id, answer);
  }

  reply(id: number, answer: { value: unknown } | { error: string }): void {
    const message =
      'error' in answer ? { type: 'result', id, ok: false, error: answer.error } : { type: 'result', id, ok: true, value: answer.value };
    queueMicrotask(() => this.onMessage?.(JSON.stringify(message)));
  }

  emit(event: string, payload: unknown): void {
    this.onMessage?.(JSON.stringify({ type: 'event', event, payload }));
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }
}
