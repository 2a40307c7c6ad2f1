// The information dialog: a title, an HTML body and a "知道了" button that runs an optional close
// action before the dialog goes; and the confirmation dialog, a question answered yes or no. Only
// one dialog is open at a time; a session change removes it.
import { onSessionReset } from '../shell/flow_hooks';
import { escapeHtml } from '../shell/markup';
import { redactText } from '../errors/redact';

let pendingConfirmation: ((answer: boolean) => void) | null = null;

/** Answers a pending confirmation with "no" and removes its dialog. */
export function dismissConfirmation(): void {
  const answer = pendingConfirmation;
  pendingConfirmation = null;
  document.getElementById('app-dialog')?.remove();
  answer?.(false);
}

onSessionReset(dismissConfirmation);

export interface Confirmation {
  title: string;
  text: string;
  /** Element ids of the two buttons. */
  cancelId: string;
  confirmId: string;
}

/** Asks the question; true when "确定" was pressed, false on "取消" or when the dialog was dismissed. */
export function askConfirmation(question: Confirmation): Promise<boolean> {
  dismissConfirmation();
  return new Promise<boolean>((resolve) => {
    const backdrop = document.createElement('div');
    backdrop.id = 'app-dialog';
    backdrop.className = 'app-dialog-backdrop';
    backdrop.innerHTML = `<div class="app-dialog"><p class="app-dialog-title">${escapeHtml(question.title)}</p><p class="app-dialog-text">${escapeHtml(question.text)}</p><div class="app-dialog-actions"><button id="${question.cancelId}" class="settings-save-btn secondary" type="button">取消</button><button id="${question.confirmId}" class="settings-save-btn danger" type="button">确定</button></div></div>`;
    document.body.appendChild(backdrop);
    const finish = (answer: boolean) => {
      if (pendingConfirmation !== finish) return;
      pendingConfirmation = null;
      backdrop.remove();
      resolve(answer);
    };
    pendingConfirmation = finish;
    backdrop.querySelector(`#${question.cancelId}`)?.addEventListener('click', () => finish(false));
    backdrop.querySelector(`#${question.confirmId}`)?.addEventListener('click', () => finish(true));
  });
}

export function showInfoDialog(title: string, bodyHtml: string, onClose?: () => unknown): void {
  dismissConfirmation();
  document.getElementById('app-dialog')?.remove();
  const backdrop = document.createElement('div');
  backdrop.id = 'app-dialog';
  backdrop.className = 'app-dialog-backdrop';
  backdrop.innerHTML = `<div class="app-dialog"><p class="app-dialog-title">${escapeHtml(title)}</p><div class="app-dialog-body">${bodyHtml}</div><div class="app-dialog-actions"><button id="btn-dialog-close" class="settings-save-btn" type="button">知道了</button></div></div>`;
  document.body.appendChild(backdrop);
  const button = backdrop.querySelector<HTMLButtonElement>('#btn-dialog-close');
  button?.addEventListener('click', async () => {
    if (button.disabled) return;
    button.disabled = true;
    try {
      await onClose?.();
    } catch (error) {
      console.warn('[dialog] close callback failed', redactText(error));
    }
    backdrop.remove();
  });
}
