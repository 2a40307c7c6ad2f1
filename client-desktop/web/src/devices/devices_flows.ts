// The devices page's flows and the login page's support dialog, plugged into the shell once they
// are first needed (index.ts).
import { setActionHandler, setDirectHandler, type Operation } from '../shell/pages';
import { runUserAction } from '../shell/wrappers';
import { loadDevicePage, showSupportDialog } from './devices_page';
import type { DEVICE_ACTIONS, DEVICE_DIRECT_HANDLERS } from './index';

const ACTIONS: Record<(typeof DEVICE_ACTIONS)[number], Operation> = {
  support: showSupportDialog,
};

const DIRECT_HANDLERS: Record<(typeof DEVICE_DIRECT_HANDLERS)[number], (event: Event) => unknown> = {
  'device-list': () => runUserAction('device-list', loadDevicePage),
};

export function installDevicePageFlows(): void {
  for (const [name, operation] of Object.entries(ACTIONS)) setActionHandler(name, operation);
  for (const [name, handler] of Object.entries(DIRECT_HANDLERS)) setDirectHandler(name, handler);
}
