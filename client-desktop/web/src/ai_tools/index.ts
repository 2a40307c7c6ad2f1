// Plugs the AI tool configuration sections of the private-models page into the shell: the row
// buttons, the VA-vozez set-up of the deep link, and the session
// reset that forgets the remembered backups.
import { onSessionReset, setFlowHooks } from '../shell/flow_hooks';
import { setActionHandler } from '../shell/pages';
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

export function installAiToolFlows(): void {
  setActionHandler('llm-configure-opencode', onConfigureOpenCode);
  setActionHandler('llm-rollback-opencode', onRollbackOpenCode);
  setActionHandler('llm-configure-workbuddy', onConfigureWorkBuddy);
  setActionHandler('llm-rollback-workbuddy', onRollbackWorkBuddy);
  setActionHandler('mcp-configure-workbuddy', onConfigureWorkBuddyMcp);
  setActionHandler('mcp-rollback-workbuddy', onRollbackWorkBuddyMcp);
  setActionHandler('llm-configure-dsh', onConfigureCvBuddy);
  setActionHandler('llm-rollback-dsh', onRollbackCvBuddy);
  setActionHandler('marketplace-configure-workbuddy', onConfigureMarketplace);
  setFlowHooks({ configureCvBuddy, setCvBuddyBackups: rememberCvBuddyBackups });
  onSessionReset(forgetBackups);
}
