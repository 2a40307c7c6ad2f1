// Hands access tokens to the native side, one commit at a time per kind. A reply that is lost is
// confirmed by the native commit evidence (same generation, expiry and token digest).
import { invoke } from '../bridge/native_bridge';
import { withTimeout } from '../core/timeouts';
import { errorText } from '../errors/error_text';
import type { ModelSession } from './identity_client';

export interface CommitEvidence {
  auth_generation?: unknown;
  expires_at?: unknown;
  token_sha256?: unknown;
}

interface CommitKind {
  command: string;
  timeoutMs: number;
  timeoutCode: string;
  evidenceCommand: string;
  evidenceTimeoutCode: string;
  confirmedLog: string;
}

export const EVIDENCE_TIMEOUT_MS = 3_000;

export const PRIMARY_COMMIT: CommitKind = {
  command: 'set_access_token',
  timeoutMs: 10_000,
  timeoutCode: 'ACCESS_TOKEN_COMMIT_TIMEOUT',
  evidenceCommand: 'get_access_token_commit_evidence',
  evidenceTimeoutCode: 'ACCESS_TOKEN_COMMIT_EVIDENCE_TIMEOUT',
  confirmedLog: '[auth] access token reply timed out after durable commit was confirmed',
};

export const MODEL_COMMIT: CommitKind = {
  command: 'set_llm_access_token',
  timeoutMs: 5_000,
  timeoutCode: 'LLM_TOKEN_COMMIT_TIMEOUT',
  evidenceCommand: 'get_llm_access_token_commit_evidence',
  evidenceTimeoutCode: 'LLM_TOKEN_COMMIT_EVIDENCE_TIMEOUT',
  confirmedLog: '[llm-token] native reply timed out after memory commit was confirmed',
};

/** SHA-256 of the token's UTF-8 bytes as 64 lower-case hex digits. */
export async function tokenDigest(token: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(token));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

interface PendingCommit {
  token: string;
  expiresAt: number;
  expectedAuthGeneration: number;
  joinable: boolean;
  promise: Promise<void>;
}

export class CommitQueue {
  tail: Promise<unknown> = Promise.resolve();
  readonly pending: PendingCommit[] = [];

  constructor(readonly kind: CommitKind) {}

  commit(token: string, expiresAt: number, expectedAuthGeneration: number, modelSession?: ModelSession): Promise<void> {
    const joinable = modelSession === undefined;
    if (joinable) {
      const same = this.pending.find(
        (entry) =>
          entry.joinable &&
          entry.token === token &&
          entry.expiresAt === expiresAt &&
          entry.expectedAuthGeneration === expectedAuthGeneration,
      );
      if (same) return same.promise;
    }
    const args: Record<string, unknown> = { token, expiresAt, expectedAuthGeneration };
    if (modelSession !== undefined) args.modelSession = modelSession;
    // The next commit waits for this one; after a timed-out call it also waits for that call's own reply.
    let callSettled: Promise<unknown> = Promise.resolve();
    const run = async () => {
      const call = invoke(this.kind.command, args);
      callSettled = call.then(
        () => undefined,
        () => undefined,
      );
      try {
        await withTimeout(call, this.kind.timeoutMs, this.kind.timeoutCode);
      } catch (error) {
        if (errorText(error) !== this.kind.timeoutCode || !joinable) throw error;
        if (!(await this.confirmed(token, expiresAt, expectedAuthGeneration))) throw error;
        console.info(this.kind.confirmedLog);
        return;
      }
      callSettled = Promise.resolve();
    };
    const promise = this.tail.then(run, run);
    const entry: PendingCommit = { token, expiresAt, expectedAuthGeneration, joinable, promise };
    this.pending.push(entry);
    this.tail = promise.then(
      () => undefined,
      () => callSettled,
    );
    const forget = () => {
      const index = this.pending.indexOf(entry);
      if (index >= 0) this.pending.splice(index, 1);
    };
    promise.then(forget, forget);
    return promise;
  }

  private async confirmed(token: string, expiresAt: number, expectedAuthGeneration: number): Promise<boolean> {
    const evidence = await withTimeout(
      invoke<CommitEvidence | null>(this.kind.evidenceCommand),
      EVIDENCE_TIMEOUT_MS,
      this.kind.evidenceTimeoutCode,
    );
    if (!evidence) return false;
    return (
      evidence.auth_generation === expectedAuthGeneration &&
      evidence.expires_at === expiresAt &&
      evidence.token_sha256 === (await tokenDigest(token))
    );
  }
}

const primaryCommits = new CommitQueue(PRIMARY_COMMIT);
const modelCommits = new CommitQueue(MODEL_COMMIT);

export function commitAccessTokenToNative(token: string, expiresAt: number, expectedAuthGeneration: number): Promise<void> {
  return primaryCommits.commit(token, expiresAt, expectedAuthGeneration);
}

export function commitModelTokenToNative(
  token: string,
  expiresAt: number,
  expectedAuthGeneration: number,
  modelSession?: ModelSession,
): Promise<void> {
  return modelCommits.commit(token, expiresAt, expectedAuthGeneration, modelSession);
}

