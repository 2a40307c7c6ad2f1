// The connection diagnosis and the support export. Nobody needs them before something fails:
// their flows (diagnostics_flows.ts) are loaded when one of the hooks below is first called.
import { installLazyFlows } from '../shell/lazy_flows';
import './diagnostics.css';

export const DIAGNOSTICS_HOOKS = [
  'showConnectionDiagnostics',
  'captureDiagnosticsSilently',
  'runSupportExport',
  'onSupportExportCompleted',
] as const;

export function installDiagnosticsFlows(): void {
  installLazyFlows({
    name: 'diagnostics',
    load: async () => (await import('./diagnostics_flows')).installDiagnosticsHooks(),
    hooks: DIAGNOSTICS_HOOKS,
  });
}
