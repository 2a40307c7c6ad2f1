// Plugs the home model status, the profile card and the private models page into the shell. The
// page's own flows (models_flows.ts) are loaded when the page is first shown or one of its buttons
// is first pressed.
import { copyLoginUrl, setModelGrantHooks } from '../auth/sign_in';
import { onSessionReset, setFlowHooks } from '../shell/flow_hooks';
import { installLazyFlows } from '../shell/lazy_flows';
import { setActionHandler, setPageLoader } from '../shell/pages';
import { setHomeModelStatusWriter } from '../tokens/model_token';
import {
  checkModelService,
  modelNeedsSeparateAuthorization,
  onModelGrantCompleted,
  resetModelsState,
  setHomeModelStatus,
} from './model_status';
import { refreshProfileCard, updateProfileCard } from './profile_card';
import './models.css';

export const MODELS_PAGE_ACTIONS = [
  'model-page',
  'llm-verify',
  'model-authorize',
  'llm-copy-url',
  'llm-copy-key',
  'mcp-copy-json',
  'marketplace-copy-url',
] as const;

export function installModelsFlows(): void {
  setFlowHooks({ checkModelService, modelNeedsSeparateAuthorization, updateProfileCard });
  setModelGrantHooks({ completed: onModelGrantCompleted, checkModelService });
  setHomeModelStatusWriter(setHomeModelStatus);
  onSessionReset(resetModelsState);
  setPageLoader('profile', refreshProfileCard);
  setActionHandler('model-copy-login', copyLoginUrl);
  installLazyFlows({
    name: 'models-page',
    load: async () => (await import('./models_flows')).installModelsPageFlows(),
    pages: ['llm'],
    pageLoaders: ['llm'],
    actions: MODELS_PAGE_ACTIONS,
  });
}
