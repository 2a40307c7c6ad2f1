// @vitest-environment happy-dom
// The external-address policy and the application cards built from catalogue entries.
import { describe, expect, it } from 'vitest';
import { cardStatus, categoriesOf, filterCards, isLaunchable, toAppCard } from '../../src/apps/app_center';
import { classifyExternalUrl } from '../../src/apps/external_url';
import { sanitizeServiceEntries, type ServiceEntry } from '../../src/http/sanitize';

describe('classifyExternalUrl', () => {
  it.each([
    ['https://wiki.zt.corvane.example/start', 'standard'],
    ['http://10.0.0.1:8080/', 'standard'],
    ['mailto:it@corvane.example', 'standard'],
    ['tel:+861234', 'standard'],
    ['vozez://open/project', 'managed-protocol'],
    ['My-App+1.x://go', 'managed-protocol'],
    ['vozez:open/project', 'rejected'],
    ['x://one-letter-scheme', 'rejected'],
    ['javascript://%0Aalert(1)', 'rejected'],
    ['file:///C:/Windows/system32/calc.exe', 'rejected'],
    ['ms-settings://network', 'rejected'],
    // The native opener's extended denylist.
    ['ms-msdt://id', 'rejected'],
    ['search://query', 'rejected'],
    ['microsoft-edge://https://x', 'rejected'],
    ['https://user:secret@host.example/', 'rejected'],
    ['https://user@host.example/', 'rejected'],
    ['https://host.example/a b', 'rejected'],
    ['https://host.example\\path', 'rejected'],
    ['relative/path', 'rejected'],
    ['', 'rejected'],
    [`https://h.example/${'a'.repeat(2048)}`, 'rejected'],
  ])('%s is %s', (text, expected) => {
    expect(classifyExternalUrl(text)).toBe(expected);
  });
});

function entries(list: unknown[]): ServiceEntry[] {
  return sanitizeServiceEntries(list) ?? [];
}

describe('application cards', () => {
  it('drops addresses the policy refuses; such a card is not configured and cannot launch', () => {
    const [script, file, both] = entries([
      { id: 'a', name: 'A', action_url: 'javascript:alert(1)', authorized: true },
      { id: 'b', name: 'B', action_url: 'file:///etc/passwd', fallback_url: ' https://intro.example/b ', authorized: true },
      { id: 'c', name: 'C', authorized: false, action_url: 'https://c.example' },
    ]).map(toAppCard);
    expect(script).toMatchObject({ actionUrl: '', fallbackUrl: '', description: '管理员尚未配置应用说明' });
    expect(cardStatus(script!)).toEqual({ text: '暂未配置', className: 'status-red', symbol: 'error' });
    expect(isLaunchable(script!)).toBe(false);
    expect(file).toMatchObject({ actionUrl: '', fallbackUrl: 'https://intro.example/b' });
    expect(cardStatus(file!).text).toBe('介绍页面');
    expect(isLaunchable(file!)).toBe(true);
    expect(cardStatus(both!).text).toBe('未授权');
    expect(isLaunchable(both!)).toBe(false);
  });

  it('takes the accepted action address as description and picks icons by key or position', () => {
    const cards = entries([
      { id: 'a', name: 'A', icon_key: 'finance', action_url: ' https://a.example ', authorized: true },
      { id: 'b', name: 'B', icon_key: 'other', description: '  Docs  ' },
      { id: 'c', name: 'C' },
    ]).map(toAppCard);
    expect(cards[0]).toMatchObject({ icon: 'insert_chart', iconClass: 'bg-amber', description: 'https://a.example', actionUrl: 'https://a.example' });
    expect(cards[1]).toMatchObject({ icon: 'apps', iconClass: 'bg-purple', description: 'Docs' });
    expect(cards[2]).toMatchObject({ iconClass: 'bg-teal' });
  });

  it('orders categories after "all" and filters by tag and lower-cased search', () => {
    const cards = entries([
      { id: 'a', name: 'Wiki', tags: ['知识', 'Docs'], description: 'Team pages' },
      { id: 'b', name: 'Chat', tags: ['AI'] },
    ]).map(toAppCard);
    expect(categoriesOf(cards)).toEqual(['all', 'AI', 'Docs', '知识']);
    expect(filterCards(cards, 'AI', '').map((c) => c.id)).toEqual(['b']);
    expect(filterCards(cards, 'all', 'team').map((c) => c.id)).toEqual(['a']);
    expect(filterCards(cards, 'Docs', 'chat')).toEqual([]);
  });
});
