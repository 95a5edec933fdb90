// The first-run wizard's state, its step list and the sequence that saves it all at the end.
import { getBackend } from '../../bindings'
import type { KeyCheckResult } from '../../composables/useApiKeyCheck'
import { anthropicBaseURL, defaultOllamaURL, openAIBaseURL } from '../../lib/providers'

export type LLMId = 'claude' | 'openai' | 'ollama'

export interface WizardState {
  selectedLLMs: LLMId[]
  claudeAPIKey?: string
  claudeValidated?: boolean
  claudeTestResult?: KeyCheckResult | null
  claudeLastTestedKey?: string
  openAIAPIKey?: string
  openAIValidated?: boolean
  openAITestResult?: KeyCheckResult | null
  openAILastTestedKey?: string
  ollamaEnabled?: boolean
  ollamaBaseURL: string
  searchProvider?: 'voyage' | 'ollama' | 'none'
  searchEnabled?: boolean
  voyageAPIKey?: string
  voyageValidated?: boolean
  voyageTestResult?: KeyCheckResult | null
  voyageLastTestedKey?: string
  ollamaUrl?: string
  ollamaEmbeddingModel?: string
  fileSystemFolders?: string[]
}

export function initialWizardState(): WizardState {
  return { selectedLLMs: [], ollamaBaseURL: defaultOllamaURL }
}

export type StepName =
  | 'welcome'
  | 'llm'
  | 'claude'
  | 'openai'
  | 'ollama'
  | 'search'
  | 'filesystem'
  | 'summary'

export interface Step {
  name: StepName
  required: boolean
}

// Provider pages always come in the order Claude, OpenAI, Ollama, whatever the order of choice.
export function buildSteps(selected: readonly LLMId[]): Step[] {
  const steps: Step[] = [
    { name: 'welcome', required: true },
    { name: 'llm', required: true },
  ]
  for (const id of ['claude', 'openai', 'ollama'] as const) {
    if (selected.includes(id)) steps.push({ name: id, required: true })
  }
  steps.push({ name: 'search', required: false }, { name: 'filesystem', required: false }, { name: 'summary', required: true })
  return steps
}

export const setupFailed = 'Failed to complete setup. Please try again.'

// Every call waits for the one before; a failure stops the sequence, except that of the
// built-in tool servers, which is only logged. Only the providers still chosen are saved: a
// key typed for a provider that was dropped again stays unsaved.
export async function finishSetup(state: WizardState): Promise<void> {
  const backend = getBackend()
  const chosen = (id: LLMId) => state.selectedLLMs.includes(id)

  if (chosen('claude') && state.claudeAPIKey) {
    await backend.SaveAnthropicAPIKey(state.claudeAPIKey)
    await backend.SaveClaudeSettings({ enabled: true, base_url: anthropicBaseURL, models: [] })
  }
  if (chosen('openai') && state.openAIAPIKey) {
    await backend.SaveOpenAIAPIKey(state.openAIAPIKey)
    await backend.SaveOpenAISettings({ enabled: true, base_url: openAIBaseURL, models: [] })
  }
  if (chosen('ollama') && state.ollamaEnabled) {
    await backend.SaveOllamaSettings({ enabled: true, base_url: state.ollamaBaseURL || defaultOllamaURL, models: [] })
  }

  if (state.searchProvider === 'voyage' && state.voyageAPIKey) {
    await backend.SaveVoyageAPIKey(state.voyageAPIKey)
    const models = await backend.GetAvailableEmbeddingModels()
    const voyage = models.find((m) => m.type === 'api' && m.id.includes('voyage'))
    await backend.ChangeEmbeddingModel(voyage?.id ?? 'voyage-3')
  } else if (state.searchProvider === 'ollama' && state.ollamaEmbeddingModel) {
    await backend.ChangeEmbeddingModel(state.ollamaEmbeddingModel)
  }

  try {
    await backend.InitializeBuiltInMCPServers()
  } catch (err) {
    console.error('Failed to initialize built-in MCP servers:', err)
  }

  const folders = state.fileSystemFolders ?? []
  if (folders.length > 0) {
    await backend.UpdateMCPServerEnvironmentVariable('filesystem', 'MCP_ALLOWED_DIRS', folders.join(','), false)
  }

  await backend.CompleteSetup()
}
