// A page whose client was replaced. On the headless shell a tab outlives its client: after an
// update's restart (or any new start) another client listens on the same address with a token of
// its own, and tells the old page so when it reconnects. The page then says that it no longer
// works, ends its session on this side only (the new client keeps the machine's state) and stops
// polling, repairing and retrying: every later call fails at once without reaching out.
import { onClientReplaced } from '../bridge/native_bridge';
import { escapeHtml } from '../shell/markup';
import { leaveSession } from './session';
import { stopDashboardPolling } from './startup';

export const CLIENT_REPLACED_NOTICE_ID = 'client-replaced-notice';
export const CLIENT_REPLACED_TITLE = '客户端已重新启动';
export const CLIENT_REPLACED_TEXT = '此页面连接的是之前的客户端，已停止工作。请打开新的客户端界面继续使用。';

function showNotice(): void {
  if (document.getElementById(CLIENT_REPLACED_NOTICE_ID)) return;
  const notice = document.createElement('div');
  notice.id = CLIENT_REPLACED_NOTICE_ID;
  notice.className = 'client-replaced-notice';
  notice.setAttribute('role', 'alert');
  notice.innerHTML = `<div class="client-replaced-card"><p class="client-replaced-title">${escapeHtml(CLIENT_REPLACED_TITLE)}</p><p class="client-replaced-text">${escapeHtml(CLIENT_REPLACED_TEXT)}</p></div>`;
  document.body.appendChild(notice);
}

/** What the page does once its client is found replaced. */
export function stopForReplacedClient(): void {
  leaveSession();
  stopDashboardPolling();
  showNotice();
  console.info('[bridge] the client of this page was replaced; the page stops');
}

export function installClientReplacedNotice(): void {
  onClientReplaced(stopForReplacedClient);
}
