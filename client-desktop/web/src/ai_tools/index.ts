// The AI tool configuration sections of the private-models page. Their flows (ai_tools_flows.ts)
// are loaded when that page is first shown, or when one of the names below is first called: the
// row buttons, and the VA-vozez set-up that a deep link asks for.
import './ai_tools.css';
import { installLazyFlows } from '../shell/lazy_flows';

export const AI_TOOL_ACTIONS = [
  'llm-configure-opencode',
  'llm-rollback-opencode',
  'llm-configure-workbuddy',
  'llm-rollback-workbuddy',
  'mcp-configure-workbuddy',
  'mcp-rollback-workbuddy',
  'llm-configure-dsh',
  'llm-rollback-dsh',
  'marketplace-configure-workbuddy',
] as const;

export const AI_TOOL_HOOKS = ['configureCvBuddy', 'setCvBuddyBackups'] as const;

export function installAiToolFlows(): void {
  installLazyFlows({
    name: 'ai-tools',
    load: async () => (await import('./ai_tools_flows')).installAiToolPageFlows(),
    pages: ['llm'],
    actions: AI_TOOL_ACTIONS,
    hooks: AI_TOOL_HOOKS,
  });
}
