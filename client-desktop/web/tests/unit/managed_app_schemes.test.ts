import { describe, expect, it } from 'vitest';
import { BLOCKED_MANAGED_APP_SCHEMES, isBlockedManagedAppScheme } from '../../src/core/managed_app_schemes';
import header from '../../../src/settings_commands/include/settings_commands/managed_app_links.h?raw';

describe('managed application link schemes', () => {
  it('are the same list as the native side refuses', () => {
    const body = /kBlockedManagedAppSchemes = \{([^}]*)\}/.exec(header)?.[1] ?? '';
    const native = [...body.matchAll(/"([^"]*)"/g)].map((match) => match[1]);
    expect(native.length).toBeGreaterThan(20);
    expect([...BLOCKED_MANAGED_APP_SCHEMES].sort()).toEqual([...native].sort());
  });

  it('match without regard to ASCII case and only as whole schemes', () => {
    for (const scheme of ['HTTPS', 'MailTo', 'MS-SETTINGS', 'Search-Ms', 'ms-msdt', 'SEARCH', 'Microsoft-Edge', 'ms-cxh-full']) {
      expect(isBlockedManagedAppScheme(scheme)).toBe(true);
    }
    for (const scheme of ['fileshare', 'searchapp', 'ms-cxh-fullx', 'corvane-app', '\u212Aile', 'http:']) {
      expect(isBlockedManagedAppScheme(scheme)).toBe(false);
    }
  });
});
