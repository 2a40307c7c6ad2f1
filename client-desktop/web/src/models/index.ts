// Plugs the private models page, the home model status and the profile card into the shell.
import { copyLoginUrl, setModelGrantHooks } from '../auth/sign_in';
import { onSessionReset, setFlowHooks } from '../shell/flow_hooks';
import { setActionHandler, setPageLoader } from '../shell/pages';
import { setHomeModelStatusWriter } from '../tokens/model_token';
import {
  authorizeModel,
  checkModelService,
  copyElementText,
  modelNeedsSeparateAuthorization,
  onModelGrantCompleted,
  refreshModelsPage,
  resetModelsState,
  setHomeModelStatus,
  verifyModels,
} from './models_page';
import { refreshProfileCard, updateProfileCard } from './profile_card';
import './models.css';

export function installModelsFlows(): void {
  setFlowHooks({ checkModelService, modelNeedsSeparateAuthorization, updateProfileCard });
  setModelGrantHooks({ completed: onModelGrantCompleted, checkModelService });
  setHomeModelStatusWriter(setHomeModelStatus);
  onSessionReset(resetModelsState);
  setPageLoader('llm', refreshModelsPage);
  setActionHandler('model-page', refreshModelsPage);
  setPageLoader('profile', refreshProfileCard);
  setActionHandler('llm-verify', verifyModels);
  setActionHandler('model-authorize', authorizeModel);
  setActionHandler('model-copy-login', copyLoginUrl);
  setActionHandler('llm-copy-url', () => copyElementText('llm-base-url', 'Base URL'));
  setActionHandler('llm-copy-key', () => copyElementText('llm-local-capability', '本机 API Key'));
  setActionHandler('mcp-copy-json', () => copyElementText('mcp-config-code', 'MCP 配置代码'));
  setActionHandler('marketplace-copy-url', () => copyElementText('workbuddy-marketplace-url', 'Skill 市场地址'));
}
