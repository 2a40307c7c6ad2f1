// The private models page's flows, plugged into the shell once that page is first needed
// (index.ts): the page's load task, the verify and authorise buttons and the copy buttons.
import { setActionHandler, setPageLoader, type Operation } from '../shell/pages';
import type { MODELS_PAGE_ACTIONS } from './index';
import { authorizeModel, copyElementText, refreshModelsPage, verifyModels } from './models_page';

const ACTIONS: Record<(typeof MODELS_PAGE_ACTIONS)[number], Operation> = {
  'model-page': refreshModelsPage,
  'llm-verify': verifyModels,
  'model-authorize': authorizeModel,
  'llm-copy-url': () => copyElementText('llm-base-url', 'Base URL'),
  'llm-copy-key': () => copyElementText('llm-local-capability', '本机 API Key'),
  'mcp-copy-json': () => copyElementText('mcp-config-code', 'MCP 配置代码'),
  'marketplace-copy-url': () => copyElementText('workbuddy-marketplace-url', 'Skill 市场地址'),
};

export function installModelsPageFlows(): void {
  setPageLoader('llm', refreshModelsPage);
  for (const [name, operation] of Object.entries(ACTIONS)) setActionHandler(name, operation);
}
