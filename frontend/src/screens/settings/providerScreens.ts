// What the Claude and OpenAI key screens differ in; the screen itself is one.
import { getBackend, type ProviderSettings } from '../../bindings'
import { anthropicBaseURL, keyPages, keyRules, openAIBaseURL, type KeyRules } from '../../lib/providers'

export interface ProviderKeyScreen {
  heading: string
  switchTitle: string
  switchLine: string
  keyLabel: string
  placeholder: string
  keyPage: string
  rules: KeyRules
  successMessage: string
  removedNotice: string
  baseURL: string
  getKey(): Promise<string>
  saveKey(key: string): Promise<void>
  getSettings(): Promise<ProviderSettings>
  saveSettings(s: ProviderSettings): Promise<void>
}

export const claudeScreen: ProviderKeyScreen = {
  heading: 'Claude Settings',
  switchTitle: 'Enable Claude',
  switchLine: ' Use Claude models (Claude 4, Claude 3.5, etc.) for conversations ',
  keyLabel: 'Anthropic API Key',
  placeholder: `${keyRules.anthropic.prefix}...`,
  keyPage: keyPages.anthropic,
  rules: keyRules.anthropic,
  successMessage: 'API key validated successfully! Connection to Anthropic confirmed.',
  removedNotice: '✓ Claude API key removed and Claude disabled',
  baseURL: anthropicBaseURL,
  getKey: () => getBackend().GetAnthropicAPIKey(),
  saveKey: (key) => getBackend().SaveAnthropicAPIKey(key),
  getSettings: () => getBackend().GetClaudeSettings(),
  saveSettings: (s) => getBackend().SaveClaudeSettings(s),
}

export const openAIScreen: ProviderKeyScreen = {
  heading: 'OpenAI Settings',
  switchTitle: 'Enable OpenAI',
  switchLine: ' Use OpenAI models (GPT-4, GPT-3.5, etc.) for conversations ',
  keyLabel: 'OpenAI API Key',
  placeholder: `${keyRules.openai.prefix}...`,
  keyPage: keyPages.openai,
  rules: keyRules.openai,
  successMessage: 'API key validated successfully! Connection to OpenAI confirmed.',
  removedNotice: '✓ OpenAI API key removed and OpenAI disabled',
  baseURL: openAIBaseURL,
  getKey: () => getBackend().GetOpenAIAPIKey(),
  saveKey: (key) => getBackend().SaveOpenAIAPIKey(key),
  getSettings: () => getBackend().GetOpenAISettings(),
  saveSettings: (s) => getBackend().SaveOpenAISettings(s),
}
