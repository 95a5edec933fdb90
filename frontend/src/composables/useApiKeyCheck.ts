import { onScopeDispose, ref } from 'vue'
import { getBackend } from '../bindings'
import { failureMessage, keyFormError, type KeyRules } from '../lib/providers'

export interface KeyCheckResult {
  success: boolean
  message: string
}

export interface KeyCheckState {
  key: string
  validated: boolean
  result: KeyCheckResult | null
  lastValidatedKey: string
}

export const validationDelayMs = 1000
const validationFailed = 'Failed to validate API key. Please check your key and try again.'
// The back end's words for a check that got no answer at all.
const unreachable = 'could not reach the service: '
const serviceNames: Record<string, string> = { anthropic: 'the Anthropic API', openai: 'the OpenAI API' }

// A key is blamed only when the service answered; a failure on the way there
// says so, with its cause.
export function keyCheckFailure(err: unknown, provider: string): string {
  const text = err instanceof Error ? err.message : typeof err === 'string' ? err : ''
  const at = text.indexOf(unreachable)
  if (at >= 0) return `Could not reach ${serviceNames[provider] ?? provider}: ${text.slice(at + unreachable.length)}`
  return failureMessage(err, validationFailed)
}

// The form check and the delayed live check of a provider key, shared by the settings screens
// and the setup wizard. `onChecked` runs after every check and every validation.
export function useApiKeyCheck(rules: KeyRules, successMessage: string, onChecked: () => void = () => {}) {
  const key = ref('')
  const keyError = ref('')
  const validated = ref(false)
  const lastValidatedKey = ref('')
  const validating = ref(false)
  const result = ref<KeyCheckResult | null>(null)
  const timers = new Set<ReturnType<typeof setTimeout>>()

  async function validate(): Promise<void> {
    const text = key.value
    validating.value = true
    result.value = null
    try {
      await getBackend().ValidateAPIKey(rules.provider, text)
      result.value = { success: true, message: successMessage }
      lastValidatedKey.value = text
      validated.value = true
    } catch (err) {
      result.value = { success: false, message: keyCheckFailure(err, rules.provider) }
      validated.value = false
      lastValidatedKey.value = ''
    } finally {
      validating.value = false
    }
    // A key typed while the check ran has not been checked itself (its timer found the check
    // busy), so it gets a check of its own.
    if (key.value !== text) {
      validated.value = false
      result.value = null
      if (key.value !== '' && !keyError.value) schedule()
    }
    onChecked()
  }

  function schedule(): void {
    const timer = setTimeout(() => {
      timers.delete(timer)
      if (key.value !== '' && !keyError.value && !validating.value && key.value !== lastValidatedKey.value) {
        void validate()
      }
    }, validationDelayMs)
    timers.add(timer)
  }

  // The check of every change of the field.
  function change(text: string): void {
    key.value = text
    keyError.value = ''
    // The key that last passed needs no new check (a failure forgets it).
    if (text !== '' && text === lastValidatedKey.value) {
      if (!validated.value) result.value = { success: true, message: successMessage }
      validated.value = true
      onChecked()
      return
    }
    validated.value = false
    result.value = null
    if (text !== '') {
      keyError.value = keyFormError(text, rules)
      if (!keyError.value) schedule()
    }
    onChecked()
  }

  function restore(state: Partial<KeyCheckState>): void {
    key.value = state.key ?? ''
    validated.value = state.validated ?? false
    result.value = state.result ?? null
    lastValidatedKey.value = state.lastValidatedKey ?? ''
  }

  function reset(): void {
    restore({})
    keyError.value = ''
  }

  // A check that fires after its screen is gone would only reach the vendor for nothing.
  onScopeDispose(() => {
    for (const timer of timers) clearTimeout(timer)
    timers.clear()
  })

  return { key, keyError, validated, lastValidatedKey, validating, result, change, validate, restore, reset }
}
