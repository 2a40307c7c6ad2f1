// Validation of the lists that services send: bad entries are dropped, limits are kept.

function text(value: unknown, limit: number): string | null {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  return trimmed && trimmed.length <= limit ? trimmed : null;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export interface Announcement {
  id: string;
  title: string;
  body: string;
  level: string;
  published_at: string;
  read_at: string | null;
}

const ANNOUNCEMENT_ID = /^[A-Za-z0-9_-]+$/;
export const MAX_ANNOUNCEMENTS = 100;

export function sanitizeAnnouncements(list: unknown): Announcement[] | null {
  if (!Array.isArray(list)) return null;
  const result: Announcement[] = [];
  const seen = new Set<string>();
  for (const entry of list) {
    if (result.length >= MAX_ANNOUNCEMENTS) break;
    if (!isRecord(entry)) continue;
    const id = text(entry.id, 128);
    const title = text(entry.title, 256);
    const body = text(entry.body, 8192);
    if (!id || !ANNOUNCEMENT_ID.test(id) || !title || !body || seen.has(id)) continue;
    seen.add(id);
    result.push({
      id,
      title,
      body,
      level: text(entry.level, 32) ?? 'info',
      published_at: text(entry.published_at, 64) ?? '',
      read_at: entry.read_at === null ? null : text(entry.read_at, 64),
    });
  }
  return result;
}

export interface ServiceEntry {
  id: string;
  name: string;
  intercept_host: string | null;
  intercept_port: number | null;
  web_capable: boolean;
  icon_url: string | null;
  icon_key: string | null;
  description: string | null;
  tags: string[];
  action_url: string | null;
  fallback_url: string | null;
  authorized: boolean;
}

const CONTROL_CHARACTER = /[\u0000-\u001F\u007F]/;
export const MAX_SERVICE_ENTRIES = 200;
export const MAX_SERVICE_TAGS = 8;

function tags(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const result: string[] = [];
  for (const tag of value) {
    if (result.length >= MAX_SERVICE_TAGS) break;
    const cleaned = text(tag, 64);
    if (cleaned) result.push(cleaned);
  }
  return result;
}

function port(value: unknown): number | null {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 1 && value <= 65535 ? value : null;
}

export function sanitizeServiceEntries(list: unknown): ServiceEntry[] | null {
  if (!Array.isArray(list)) return null;
  const result: ServiceEntry[] = [];
  const seen = new Set<string>();
  for (const entry of list) {
    if (result.length >= MAX_SERVICE_ENTRIES) break;
    if (!isRecord(entry)) continue;
    const id = text(entry.id, 128);
    const name = text(entry.name, 256);
    if (!id || !name || CONTROL_CHARACTER.test(id) || seen.has(id)) continue;
    seen.add(id);
    result.push({
      id,
      name,
      intercept_host: text(entry.intercept_host, 253),
      intercept_port: port(entry.intercept_port),
      web_capable: entry.web_capable === true,
      icon_url: text(entry.icon_url, 2048),
      icon_key: text(entry.icon_key, 64),
      description: text(entry.description, 2048),
      tags: tags(entry.tags),
      action_url: text(entry.action_url, 2048),
      fallback_url: text(entry.fallback_url, 2048),
      authorized: entry.authorized === true,
    });
  }
  return result;
}
