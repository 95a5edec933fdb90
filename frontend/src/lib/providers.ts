// Fixed facts about the model providers that the settings screens and the setup wizard share.
export const defaultOllamaURL = 'http://localhost:11434'
export const anthropicBaseURL = 'https://api.anthropic.com'
export const openAIBaseURL = 'https://api.openai.com'
export const ollamaSite = 'https://ollama.com'

export type KeyProvider = 'anthropic' | 'openai' | 'voyage'

export interface KeyRules {
  provider: KeyProvider
  minLength: number
  prefix: string
  // Further accepted beginnings (an older key form).
  otherPrefixes?: string[]
}

export const keyRules: Record<'anthropic' | 'openai', KeyRules> = {
  anthropic: { provider: 'anthropic', minLength: 30, prefix: 'sk-ant-' },
  openai: { provider: 'openai', minLength: 40, prefix: 'sk-' },
}

// Voyage AI keys come in a current and an older form.
export const voyageKeyRules: KeyRules = { provider: 'voyage', minLength: 20, prefix: 'pa-', otherPrefixes: ['pat-'] }

export const keyPages: Record<'anthropic' | 'openai', string> = {
  anthropic: 'https://console.anthropic.com/settings/keys',
  openai: 'https://platform.openai.com/api-keys',
}

// The form check that runs before a key is sent for validation; '' when the form is right.
export function keyFormError(key: string, rules: KeyRules): string {
  if (key === '') return ''
  if (key.length < rules.minLength) return 'API key seems too short'
  const prefixes = [rules.prefix, ...(rules.otherPrefixes ?? [])]
  if (!prefixes.some((p) => key.startsWith(p))) return `API key should start with ${prefixes.map((p) => `"${p}"`).join(' or ')}`
  return ''
}

export function withoutScheme(url: string): string {
  return url.replace(/^[a-z]+:\/\//i, '')
}

// A failure shows its own words only when it is an error object; the desktop back end rejects
// with plain texts, which then give the fixed message.
export function failureMessage(err: unknown, fallback: string): string {
  return err instanceof Error && err.message ? err.message : fallback
}

export const voyageSignUpPage = 'https://www.voyageai.com'
export const voyageDashboard = 'https://dashboard.voyageai.com'

// Page event: a provider's model list changed (another server, a refresh), so every
// model menu reads the list again.
export const modelsChangedEvent = 'models:changed'
