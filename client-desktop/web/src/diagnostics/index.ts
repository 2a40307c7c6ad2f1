// Plugs the connection diagnosis and the support export into the shell's hooks.
import { onSessionReset, setFlowHooks } from '../shell/flow_hooks';
import { captureDiagnosticsSilently, closeDiagnostics, showConnectionDiagnostics } from './network_diagnostics';
import { completeSupportExport, exportSupportBundle } from './support_export';
import './diagnostics.css';

export function installDiagnosticsFlows(): void {
  setFlowHooks({
    showConnectionDiagnostics,
    captureDiagnosticsSilently,
    runSupportExport: (message, button, label) => exportSupportBundle(message, button, label),
    onSupportExportCompleted: completeSupportExport,
  });
  onSessionReset(closeDiagnostics);
}
