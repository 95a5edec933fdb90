// Fixed facts about the model providers that the settings screens and the setup wizard share.
export const defaultOllamaURL = 'http://localhost:11434'
export const anthropicBaseURL = 'https://api.anthropic.com'
export const openAIBaseURL = 'https://api.openai.com'
export const ollamaSite = 'https://ollama.com'

export type KeyProvider = 'anthropic' | 'openai'

export interface KeyRules {
  provider: KeyProvider
  minLength: number
  prefix: string
}

export const keyRules: Record<KeyProvider, KeyRules> = {
  anthropic: { provider: 'anthropic', minLength: 30, prefix: 'sk-ant-' },
  openai: { provider: 'openai', minLength: 40, prefix: 'sk-' },
}

export const keyPages: Record<KeyProvider, string> = {
  anthropic: 'https://console.anthropic.com/settings/keys',
  openai: 'https://platform.openai.com/api-keys',
}

// The form check that runs before a key is sent for validation; '' when the form is right.
export function keyFormError(key: string, rules: KeyRules): string {
  if (key === '') return ''
  if (key.length < rules.minLength) return 'API key seems too short'
  if (!key.startsWith(rules.prefix)) return `API key should start with "${rules.prefix}"`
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
