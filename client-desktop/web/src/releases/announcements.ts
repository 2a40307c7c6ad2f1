// Announcements of the signed-in user: loaded once per session after the bootstrap, a dot on the
// bell while one is unread, opened automatically once per session, and acknowledged as read when
// the dialog closes. Failed acknowledgements stay unread and are posted again at the next close.
// Loads and acknowledgements belong to an announcement generation; a sign-out raises it.
import { provisioningApiRequest } from '../api/provisioning';
import { GenerationSingleFlight } from '../core/single_flight';
import { type Clock, codeError, mapWithConcurrency, systemClock } from '../core/timeouts';
import { redactText } from '../errors/redact';
import { escapeHtml } from '../shell/markup';
import { sanitizeAnnouncements, type Announcement } from '../http/sanitize';
import { showInfoDialog } from './info_dialog';

export const ACKNOWLEDGE_CONCURRENCY = 3;

export const announcementState = {
  list: [] as Announcement[],
  loaded: false,
  // The last load failed (the bell then says so instead of showing an empty list).
  loadFailed: false,
  openedAutomatically: false,
  generation: 0,
};

let clock: Clock = systemClock;
/** Replaces the clock of the read times (tests). */
export function setAnnouncementClock(next: Clock): void {
  clock = next;
}

const loads = new GenerationSingleFlight<void>();
const acknowledgements = new GenerationSingleFlight<void>();

export function updateBell(): void {
  const unread = announcementState.list.some((entry) => !entry.read_at);
  document.getElementById('btn-notifications')?.classList.toggle('has-unread', unread);
}

export function loadAnnouncements(): Promise<void> {
  if (announcementState.loaded) return Promise.resolve();
  const generation = announcementState.generation;
  return loads.run(generation, async () => {
    let list: Announcement[] | null;
    try {
      const answer = await provisioningApiRequest<unknown>('/api/v1/announcements');
      if (announcementState.generation !== generation) return;
      list = sanitizeAnnouncements(answer);
      if (!list) throw codeError('INVALID_ANNOUNCEMENT_RESPONSE');
    } catch (error) {
      if (announcementState.generation === generation) announcementState.loadFailed = true;
      throw error;
    }
    announcementState.list = list;
    announcementState.loaded = true;
    announcementState.loadFailed = false;
    updateBell();
    if (list.some((entry) => !entry.read_at) && !announcementState.openedAutomatically) {
      announcementState.openedAutomatically = true;
      showAnnouncements();
    }
  });
}

export const ANNOUNCEMENTS_LOAD_FAILED_TEXT = '公告加载失败，请检查网络后再次打开通知';

export function showAnnouncements(): void {
  const list = announcementState.list;
  if (!announcementState.loaded && announcementState.loadFailed) {
    // Try again in the background; the next opening shows what it found.
    void loadAnnouncements().catch((error: unknown) => console.warn('[announcements] load failed again:', redactText(error)));
    showInfoDialog('通知', `<p class="dialog-empty dialog-error">${ANNOUNCEMENTS_LOAD_FAILED_TEXT}</p>`);
    return;
  }
  const body = list.length
    ? `<ul class="announcement-list">${list
        .map(
          (entry) =>
            `<li class="announcement-item"><p class="announcement-title">${escapeHtml(entry.title)}</p><p class="announcement-body">${escapeHtml(entry.body)}</p></li>`,
        )
        .join('')}</ul>`
    : '<p class="dialog-empty">暂无公告</p>';
  showInfoDialog('通知', body, acknowledgeAnnouncements);
}

export function acknowledgeAnnouncements(): Promise<void> {
  const generation = announcementState.generation;
  return acknowledgements.run(generation, async () => {
    const unread = announcementState.list.filter((entry) => !entry.read_at);
    const results = await mapWithConcurrency(unread, ACKNOWLEDGE_CONCURRENCY, (entry) =>
      provisioningApiRequest(`/api/v1/announcements/${encodeURIComponent(entry.id)}/read`, { method: 'POST' }),
    );
    if (announcementState.generation !== generation) return;
    const failed = results.filter((result) => result.status === 'rejected').length;
    if (failed > 0) console.warn(`[announcements] ${failed} read acknowledgement(s) will be retried later`);
    const readAt = new Date(clock()).toISOString();
    unread.forEach((entry, index) => {
      if (results[index]?.status === 'fulfilled' && !entry.read_at) entry.read_at = readAt;
    });
    updateBell();
  });
}

/** At sign-out: the next session loads its own list. */
export function resetAnnouncements(): void {
  announcementState.generation += 1;
  announcementState.list = [];
  announcementState.loaded = false;
  announcementState.loadFailed = false;
  announcementState.openedAutomatically = false;
  updateBell();
}
