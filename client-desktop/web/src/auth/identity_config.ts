// The identity provider the interface signs in with: endpoint, public client, resources, scopes.
import { BUILTIN_PROVISION_API_URL } from '../config/product';

const env = import.meta.env as Record<string, string | undefined>;

function setting(name: string, fallback: string): string {
  const value = env[name];
  return typeof value === 'string' ? value.trim() : fallback;
}

export interface IdentityProviderConfig {
  endpoint: string;
  appId: string;
  /** Provisioning API, model gateway, OCR, speech recognition, application store: in this order. */
  resourceIndicators: readonly string[];
  scopes: readonly string[];
}

export const PRIMARY_SCOPES = ['openid', 'profile', 'email', 'roles', 'offline_access', 'vpn:access', 'llm:invoke'] as const;
export const MODEL_SESSION_SCOPES = ['openid', 'offline_access', 'llm:invoke'] as const;

/** The built-in configuration; every value is a build setting with a default of its own. */
export const identityProviderConfig: IdentityProviderConfig = {
  endpoint: setting('VITE_LOGTO_ENDPOINT', 'https://auth.corvane.example'),
  appId: setting('VITE_LOGTO_APP_ID', 'corvanedesktopclient1'),
  resourceIndicators: [
    setting('VITE_LOGTO_RESOURCE_PROVISION', BUILTIN_PROVISION_API_URL),
    setting('VITE_LOGTO_RESOURCE_LLM', 'https://llm.corvane.example'),
    // The service audiences are those the client's broker hands tokens out for (its built-in
    // table in client-desktop/src/link_broker), so that a token the command line asks for exists.
    setting('VITE_LOGTO_RESOURCE_OCR', 'https://api.corvane.ai/my-ocr-app'),
    setting('VITE_LOGTO_RESOURCE_ASR', 'https://asr.corvane.ai/api'),
    setting('VITE_LOGTO_RESOURCE_APP_STORE', 'https://app-store.corvane.ai/api'),
  ],
  scopes: PRIMARY_SCOPES,
};

/** The indicators without empty ones and duplicates (first occurrence kept). */
export function distinctResources(indicators: readonly string[]): string[] {
  const seen = new Set<string>();
  const result: string[] = [];
  for (const indicator of indicators) {
    if (!indicator || seen.has(indicator)) continue;
    seen.add(indicator);
    result.push(indicator);
  }
  return result;
}

export function isIdentityProviderConfigured(config: IdentityProviderConfig = identityProviderConfig): boolean {
  return config.appId !== '';
}

export function provisioningResource(config: IdentityProviderConfig = identityProviderConfig): string {
  return config.resourceIndicators[0] ?? '';
}
export function modelGatewayResource(config: IdentityProviderConfig = identityProviderConfig): string {
  return config.resourceIndicators[1] ?? '';
}
export function appStoreResource(config: IdentityProviderConfig = identityProviderConfig): string {
  return config.resourceIndicators[4] ?? '';
}
