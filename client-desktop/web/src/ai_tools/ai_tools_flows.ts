// The AI tool configuration sections of the private-models page, plugged into the shell once that
// page's flows are first needed (index.ts): the row buttons, the VA-vozez set-up of the deep link,
// and the session reset that forgets the remembered backups.
import { onSessionReset, setFlowHooks, type FlowHooks } from '../shell/flow_hooks';
import { setActionHandler, type Operation } from '../shell/pages';
import {
  onConfigureCvBuddy,
  onConfigureMarketplace,
  onConfigureOpenCode,
  onConfigureWorkBuddy,
  onConfigureWorkBuddyMcp,
  onRollbackCvBuddy,
  onRollbackOpenCode,
  onRollbackWorkBuddy,
  onRollbackWorkBuddyMcp,
  rememberCvBuddyBackups,
} from './ai_tools_page';
import { configureCvBuddy, forgetBackups } from './llm_config';
import type { AI_TOOL_ACTIONS, AI_TOOL_HOOKS } from './index';

const ACTIONS: Record<(typeof AI_TOOL_ACTIONS)[number], Operation> = {
  'llm-configure-opencode': onConfigureOpenCode,
  'llm-rollback-opencode': onRollbackOpenCode,
  'llm-configure-workbuddy': onConfigureWorkBuddy,
  'llm-rollback-workbuddy': onRollbackWorkBuddy,
  'mcp-configure-workbuddy': onConfigureWorkBuddyMcp,
  'mcp-rollback-workbuddy': onRollbackWorkBuddyMcp,
  'llm-configure-dsh': onConfigureCvBuddy,
  'llm-rollback-dsh': onRollbackCvBuddy,
  'marketplace-configure-workbuddy': onConfigureMarketplace,
};

const HOOKS: Pick<FlowHooks, (typeof AI_TOOL_HOOKS)[number]> = {
  configureCvBuddy,
  setCvBuddyBackups: rememberCvBuddyBackups,
};

export function installAiToolPageFlows(): void {
  for (const [name, operation] of Object.entries(ACTIONS)) setActionHandler(name, operation);
  setFlowHooks(HOOKS);
  onSessionReset(forgetBackups);
}
