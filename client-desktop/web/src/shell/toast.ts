// The single toast. A newer toast replaces the older one's text, style and timer.
import { ReplaceableTimer } from '../core/timers';

export const TOAST_DURATION_MS = 3000;

const toastTimer = new ReplaceableTimer();

export function showToast(text: string, isError = false): void {
  let toast = document.getElementById('toast');
  if (!toast) {
    toast = document.createElement('div');
    toast.id = 'toast';
    toast.className = 'toast';
    document.body.appendChild(toast);
  }
  toast.textContent = text;
  toast.classList.toggle('error', isError);
  toast.classList.add('show');
  const shown = toast;
  toastTimer.replace(TOAST_DURATION_MS, () => shown.classList.remove('show'));
}
