// The information dialog: a title, an HTML body and a "知道了" button that runs an optional close
// action before the dialog goes. Only one dialog is open at a time; a session change removes it.
import { dismissConfirmation } from '../devices/devices_page';
import { escapeHtml } from '../shell/markup';
import { redactText } from '../errors/redact';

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
