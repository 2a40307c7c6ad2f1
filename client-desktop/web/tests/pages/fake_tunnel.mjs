// A scripted native side for the connection pages: a signed-in user, the helper, the identity and
// a tunnel whose state the connect and disconnect commands change. Tests read and steer it
// through `window.__tunnel` and read the toasts the page showed from `window.__toasts`.

export const HEALTHY_STATS = {
  services: ['wiki', 'mail'],
  router_connected: true,
  network_enabled: true,
  dns_healthy: true,
  dns_ready_flushed: true,
  lifecycle_busy: false,
};

export const UNHEALTHY_STATS = { ...HEALTHY_STATS, router_connected: false };

/** Installs the fake tunnel; `options` sets the starting state (see the defaults below). */
export function installFakeTunnel(page, options = {}) {
  return page.addInitScript((opts) => {
    window.__toasts = [];
    window.__panelTitles = [];
    const watchToasts = () => {
      const observer = new MutationObserver((mutations) => {
        // Each toast's own text node, so that two toasts shown in one task are both listed.
        for (const [index, m] of mutations.entries()) {
          if (m.target.id === 'toast') {
            for (const node of m.addedNodes) if (node.nodeType === Node.TEXT_NODE) window.__toasts.push(node.data);
          } else if ([...m.addedNodes].some((n) => n.id === 'toast')) {
            const replaced = mutations.slice(index + 1).find((r) => r.target.id === 'toast' && r.removedNodes.length);
            window.__toasts.push(replaced ? replaced.removedNodes[0].textContent : document.getElementById('toast').textContent);
          }
          if (m.target.id === 'bootstrap-panel') {
            for (const node of m.addedNodes) {
              const title = node.querySelector?.('.bootstrap-title')?.textContent;
              if (title && window.__panelTitles.at(-1) !== title) window.__panelTitles.push(title);
            }
          }
        }
      });
      observer.observe(document.documentElement, { childList: true, subtree: true });
    };
    if (document.documentElement) watchToasts();
    else document.addEventListener('readystatechange', watchToasts, { once: true });
    const install = () => {
      const bridge = window.__corvaneFakeBridge;
      if (!bridge) return setTimeout(install, 0);
      const tunnel = {
        status: 'Disconnected',
        intent: '',
        installed: true,
        outdated: false,
        identityPresent: true,
        verify: { revoked: false, requires_reenroll: false },
        stats: null,
        // Errors the next connect_vpn calls answer, in order; then the connect succeeds.
        connectErrors: [],
        // Errors the next ziti_enroll calls answer, in order; then the enrolment succeeds.
        enrollErrors: [],
        deferConnect: false,
        connectTimes: [],
        ...opts,
      };
      window.__tunnel = tunnel;
      bridge.handle = (call) => {
        switch (call.cmd) {
          case 'is_authenticated':
            return { value: true };
          case 'get_vpn_state':
            return { value: { status: tunnel.status } };
          case 'get_user_intent':
            return { value: tunnel.intent };
          case 'is_helper_installed':
            return { value: tunnel.installed };
          case 'is_helper_outdated_cmd':
            // As the client's probe: a helper that is not installed at all is outdated too.
            return { value: !tunnel.installed || tunnel.outdated };
          case 'install_privileged_helper':
          case 'update_helper_binary':
            tunnel.installed = true;
            tunnel.outdated = false;
            return { value: null };
          case 'ziti_tunnel_status':
            return { value: { identity_present: tunnel.identityPresent } };
          case 'ziti_verify_identity':
            return { value: tunnel.verify };
          case 'ziti_force_reenroll':
            tunnel.identityPresent = false;
            tunnel.verify = { revoked: false, requires_reenroll: false };
            return { value: null };
          case 'ziti_enroll': {
            const error = tunnel.enrollErrors.shift();
            if (error) return { error };
            tunnel.identityPresent = true;
            return { value: null };
          }
          case 'ziti_tunnel_stats':
            return tunnel.stats ? { value: tunnel.stats } : { error: 'helper status unavailable' };
          case 'connect_vpn': {
            tunnel.connectTimes.push(Date.now());
            const error = tunnel.connectErrors.shift();
            if (error) return { error };
            if (tunnel.deferConnect) return { defer: true };
            tunnel.status = 'Connected';
            tunnel.intent = 'connected';
            return { value: { status: 'Connected' } };
          }
          case 'disconnect_vpn':
            // The native side cancels its running attempt when the user disconnects.
            bridge.settle('connect_vpn', { error: 'VPN connection attempt cancelled by a newer connect or disconnect' });
            tunnel.status = 'Disconnected';
            tunnel.intent = 'disconnected';
            return { value: null };
          case 'record_client_failure':
          case 'notify_ziti_network_change':
          case 'get_hostname':
            return { value: call.cmd === 'get_hostname' ? 'desk-01' : null };
          default:
            return undefined;
        }
      };
    };
    install();
  }, options);
}

/** The page after start-up with the user signed in and the bootstrap completed and hidden again. */
export async function waitForBootstrapEnd(page) {
  await page.waitForSelector('#page-home.active');
  await page.waitForFunction(
    () => window.__panelTitles.includes('已就绪') && !document.querySelector('#bootstrap-panel.visible'),
  );
}
