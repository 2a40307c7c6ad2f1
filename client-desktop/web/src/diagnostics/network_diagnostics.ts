// The diagnosis of a failed connection: the native side's read-only look at the machine's network,
// shown in a dialog with its findings, the technical lines, a privacy note and copy, export and
// close actions. Answers that a newer diagnosis or a close overtook are dropped.
import { invoke } from '../bridge/native_bridge';
import { readShellPlatform } from '../bridge/os_info';
import { LatestKeyRunner } from '../core/single_flight';
import { withTimeout } from '../core/timeouts';
import { copyToClipboard } from '../devices/device_info';
import { errorText } from '../errors/error_text';
import { redactText } from '../errors/redact';
import { userErrorMessage } from '../errors/user_messages';
import { recordClientFailure } from '../shell/failures';
import { escapeHtml, iconHtml } from '../shell/markup';
import { showToast } from '../shell/toast';
import { runUserAction } from '../shell/wrappers';
import { exportSupportBundle } from './support_export';

export interface DiagnosticFinding {
  code: string;
  severity: string;
  title: string;
  detail: string;
  suggestion: string;
}

export interface NetworkDiagnosticsReport {
  platform: string;
  summary: string;
  failure: string;
  detected_vpns: string[];
  public_dns: string[];
  managed_dns: string[];
  route_detail: string | null;
  technical_details: string[];
  findings: DiagnosticFinding[];
}

export const NETWORK_DIAGNOSTICS_TIMEOUT_MS = 30_000;
export const DIAGNOSIS_RUNNER_LIMIT_MS = 45_000;
export const DIALOG_ID = 'network-diagnostic-dialog';
const UNAVAILABLE_TITLE = '暂时无法完成自动诊断';

let dialogGeneration = 0;
const diagnosisRunner = new LatestKeyRunner<string, NetworkDiagnosticsReport>(DIAGNOSIS_RUNNER_LIMIT_MS);

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** The native answer read defensively: missing or wrong members become empty ones. */
export function toReport(value: unknown): NetworkDiagnosticsReport {
  const record = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const findings = Array.isArray(record.findings) ? record.findings : [];
  return {
    platform: text(record.platform),
    summary: text(record.summary),
    failure: text(record.failure),
    detected_vpns: texts(record.detected_vpns),
    public_dns: texts(record.public_dns),
    managed_dns: texts(record.managed_dns),
    route_detail: typeof record.route_detail === 'string' && record.route_detail ? record.route_detail : null,
    technical_details: texts(record.technical_details),
    findings: findings
      .filter((item): item is Record<string, unknown> => !!item && typeof item === 'object')
      .map((item) => ({
        code: text(item.code),
        severity: text(item.severity),
        title: text(item.title),
        detail: text(item.detail),
        suggestion: text(item.suggestion),
      })),
  };
}

function diagnose(failure: string): Promise<NetworkDiagnosticsReport> {
  return diagnosisRunner.run(failure, async (key) =>
    toReport(await withTimeout(invoke<unknown>('diagnose_connection_failure', { failure: key }), NETWORK_DIAGNOSTICS_TIMEOUT_MS, 'NETWORK_DIAGNOSTICS_TIMEOUT')),
  );
}

async function fallbackReport(failure: string, error: unknown): Promise<NetworkDiagnosticsReport> {
  const message = userErrorMessage(error);
  const platform = await readShellPlatform().catch(() => '');
  return {
    platform,
    summary: UNAVAILABLE_TITLE,
    failure,
    detected_vpns: [],
    public_dns: [],
    managed_dns: [],
    route_detail: null,
    technical_details: [`诊断模块错误：${message}`],
    findings: [
      {
        code: 'DIAGNOSTICS_UNAVAILABLE',
        severity: 'info',
        title: UNAVAILABLE_TITLE,
        detail: message,
        suggestion: '请检查普通网页是否可访问，并为 Corvane 域名及 100.64.10.0/24 配置分流或绕过规则后重试。',
      },
    ],
  };
}

/** The findings the dialog shows: the report's, or one that says nothing definite was found. */
export function shownFindings(report: NetworkDiagnosticsReport): DiagnosticFinding[] {
  if (report.findings.length > 0) return report.findings;
  return [
    {
      code: 'NO_RESULT',
      severity: 'info',
      title: report.summary || '未发现明确冲突',
      detail: '基础网络检查没有发现确定问题。',
      suggestion: '请重试一次；如果仍然失败，请联系技术支持。',
    },
  ];
}

/** The technical lines, in order; the route and the original error only when known. */
export function technicalLines(report: NetworkDiagnosticsReport): string[] {
  const lines = [
    report.public_dns.length ? `公网 DNS：${report.public_dns.join(', ')}` : '公网 DNS：未解析',
    report.managed_dns.length ? `内网 DNS：${report.managed_dns.join(', ')}` : '内网 DNS：未解析',
  ];
  if (report.route_detail) lines.push(`路由：${report.route_detail}`);
  for (const detail of report.technical_details) lines.push(`详细：${detail}`);
  if (report.failure) lines.push(`原始错误：${report.failure}`);
  return lines;
}

/** The text "复制诊断结果" copies. */
export function diagnosticsCopyText(report: NetworkDiagnosticsReport): string {
  const lines = [
    `Corvane Zuro 网络诊断（${report.platform}）`,
    `结论：${report.summary}`,
    `检测到的 VPN：${report.detected_vpns.length ? report.detected_vpns.join('、') : '无'}`,
  ];
  for (const finding of shownFindings(report)) {
    lines.push(`[${finding.code}] ${finding.title}`, `原因：${finding.detail}`, `建议：${finding.suggestion}`);
  }
  lines.push(...technicalLines(report));
  return lines.join('\n');
}

const SEVERITY_ACCENTS: Record<string, string> = { error: '#ff7878', warning: '#f7c65d' };

function findingHtml(finding: DiagnosticFinding): string {
  const accent = SEVERITY_ACCENTS[finding.severity];
  const style = accent ? ` style="border-left:3px solid ${accent}"` : '';
  return `<div class="network-diagnostic-finding severity-${escapeHtml(finding.severity)}"${style}>
    <div class="network-diagnostic-finding-title">${escapeHtml(finding.title)}</div>
    <div class="network-diagnostic-finding-detail">${escapeHtml(finding.detail)}</div>
    <div class="network-diagnostic-finding-suggestion">${iconHtml('tips_and_updates')}<span>${escapeHtml(finding.suggestion)}</span></div>
  </div>`;
}

function dialogElement(): HTMLElement {
  let dialog = document.getElementById(DIALOG_ID);
  if (!dialog) {
    dialog = document.createElement('div');
    dialog.id = DIALOG_ID;
    dialog.className = 'network-diagnostic-dialog';
    document.body.appendChild(dialog);
  }
  return dialog;
}

/** Renders the report into the one dialog element and shows it. */
export function renderDiagnosticsDialog(report: NetworkDiagnosticsReport): void {
  const dialog = dialogElement();
  const tools = report.detected_vpns.length
    ? `<div class="network-diagnostic-tools">同时运行的网络工具：${report.detected_vpns.map((name) => `<span class="network-diagnostic-tag">${escapeHtml(name)}</span>`).join('')}</div>`
    : '';
  dialog.innerHTML = `<div class="network-diagnostic-card" role="dialog" aria-modal="true" aria-labelledby="network-diagnostic-title">
    <div class="network-diagnostic-header">
      <div>
        <div class="network-diagnostic-eyebrow">只读网络诊断</div>
        <div class="network-diagnostic-title" id="network-diagnostic-title">${escapeHtml(report.summary)}</div>
      </div>
      <button type="button" class="network-diagnostic-close" aria-label="关闭">×</button>
    </div>
    ${tools}
    <div class="network-diagnostic-findings">${shownFindings(report).map(findingHtml).join('')}</div>
    <details class="network-diagnostic-technical"><summary>查看技术信息</summary>${technicalLines(report)
      .map((line) => `<div class="network-diagnostic-line">${escapeHtml(line)}</div>`)
      .join('')}</details>
    <div class="network-diagnostic-note">Corvane Zuro 支持与其他 VPN 同时运行，也不会修改或重启它们。</div>
    <div class="network-diagnostic-actions">
      <button type="button" class="btn-secondary network-diagnostic-copy">复制诊断结果</button>
      <button type="button" class="btn-secondary network-diagnostic-export">导出完整诊断包</button>
      <button type="button" class="btn-primary network-diagnostic-ok">我知道了</button>
    </div>
  </div>`;
  const hide = () => dialog.classList.remove('visible');
  dialog.querySelector('.network-diagnostic-close')?.addEventListener('click', hide);
  dialog.querySelector('.network-diagnostic-ok')?.addEventListener('click', hide);
  dialog.querySelector('.network-diagnostic-copy')?.addEventListener('click', () =>
    runUserAction('network-diagnostic-copy', () => copyToClipboard(diagnosticsCopyText(report), '诊断结果')),
  );
  const exportButton = dialog.querySelector<HTMLButtonElement>('.network-diagnostic-export');
  exportButton?.addEventListener('click', () => runUserAction('network-diagnostic-export', () => exportSupportBundle(report.failure, exportButton)));
  dialog.classList.add('visible');
}

/** Diagnoses a failure (an error or a text) and shows the dialog. */
export async function showConnectionDiagnostics(failure: unknown): Promise<void> {
  const textOfFailure = errorText(failure);
  const generation = ++dialogGeneration;
  showToast('连接失败，正在检查 DNS、路由和其他 VPN…', true);
  let report: NetworkDiagnosticsReport;
  try {
    report = await diagnose(textOfFailure);
  } catch (error) {
    console.warn('[network-diagnostics] failed:', redactText(error));
    recordClientFailure('network-diagnostics', error);
    if (generation !== dialogGeneration) return;
    const fallback = await fallbackReport(textOfFailure, error);
    if (generation !== dialogGeneration) return;
    renderDiagnosticsDialog(fallback);
    return;
  }
  if (generation !== dialogGeneration) return;
  renderDiagnosticsDialog({ ...report, failure: textOfFailure });
}

/** The same diagnosis without a dialog, so that the native side records its failure snapshot. */
export async function captureDiagnosticsSilently(failure: unknown): Promise<void> {
  try {
    await diagnose(errorText(failure));
  } catch (error) {
    console.warn('[network-diagnostics] silent capture failed:', redactText(error));
    recordClientFailure('network-diagnostics-background', error);
  }
}

/** Invalidates running diagnoses and removes the dialog (session reset). */
export function closeDiagnostics(): void {
  dialogGeneration += 1;
  document.getElementById(DIALOG_ID)?.remove();
}
