// The devices page ("当前 Ziti 身份") and the login page's support dialog. Their flows
// (devices_flows.ts) are loaded when the page is first shown or one of the names below is first
// called.
import { installLazyFlows } from '../shell/lazy_flows';

export const DEVICE_ACTIONS = ['support'] as const;
export const DEVICE_DIRECT_HANDLERS = ['device-list'] as const;

export function installDeviceFlows(): void {
  installLazyFlows({
    name: 'devices',
    load: async () => (await import('./devices_flows')).installDevicePageFlows(),
    pages: ['devices'],
    actions: DEVICE_ACTIONS,
    direct: DEVICE_DIRECT_HANDLERS,
  });
}
