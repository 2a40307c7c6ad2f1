// The connection diagnosis and the support export, plugged into the shell's hooks once they are
// first needed (index.ts).
import { onSessionReset, setFlowHooks, type FlowHooks } from '../shell/flow_hooks';
import type { DIAGNOSTICS_HOOKS } from './index';
import { captureDiagnosticsSilently, closeDiagnostics, showConnectionDiagnostics } from './network_diagnostics';
import { completeSupportExport, exportSupportBundle } from './support_export';

const HOOKS: Pick<FlowHooks, (typeof DIAGNOSTICS_HOOKS)[number]> = {
  showConnectionDiagnostics,
  captureDiagnosticsSilently,
  runSupportExport: (message, button, label) => exportSupportBundle(message, button, label),
  onSupportExportCompleted: completeSupportExport,
};

export function installDiagnosticsHooks(): void {
  setFlowHooks(HOOKS);
  onSessionReset(closeDiagnostics);
}
