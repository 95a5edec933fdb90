import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useSearchSettingsStore } from './searchSettings'
import { resetBackendForTests } from '../bindings'
import { installFakeBindings } from '../test/fakeBindings'
import { untilSettled } from '../test/limits'

const local = { id: 'nomic-embed-text', name: 'Nomic Embed Text', type: 'local', dimension: 768, size: 0 }

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackendForTests()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('search settings store', () => {
  it('keeps a model chosen while the screen is still loading its state', async () => {
    let answerState: (state: unknown) => void = () => {}
    const fake = installFakeBindings({
      'ConversationsService.GetAvailableEmbeddingModels': [local],
      'ConversationsService.GetCurrentEmbeddingModel': () => {
        throw 'search functionality not available'
      },
      'ConversationsService.GetReindexState': () => new Promise((resolve) => (answerState = resolve)),
      'App.GetOllamaSettings': { enabled: true, base_url: 'http://127.0.0.1:1', models: [] },
      'App.TestOllamaConnection': true,
      'App.RefreshOllamaModels': [{ id: 'nomic-embed-text:latest', name: 'nomic-embed-text:latest' }],
    })
    const s = useSearchSettingsStore()
    const loading = s.initialize()
    // The list is on screen and can be chosen from while the index state is still asked for.
    await vi.waitFor(() => expect(fake.callsOf('ConversationsService.GetReindexState')).toHaveLength(1), untilSettled)
    await s.selectModel(local.id)
    answerState(null)
    await loading
    expect(s.selectedModelId).toBe(local.id)
    expect(s.isOllamaModelSelected).toBe(true)
    expect(s.ollamaEnabled).toBe(true)
    expect(s.allRequirementsMet).toBe(true)
  })
})
