import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import SetupWizard from '../SetupWizard.vue'
import { buildSteps, finishSetup, initialWizardState, type LLMId, type WizardState } from './wizard'
import { noAutocomplete } from '../../lib/directives'
import { resetBackendForTests } from '../../bindings'
import { fails, installFakeBindings, type FakeBindings } from '../../test/fakeBindings'

let fake: FakeBindings | undefined
const wrappers: VueWrapper[] = []

const claudeKey = 'sk-ant-' + 'k'.repeat(30)

beforeEach(() => {
  resetBackendForTests()
  setActivePinia(createPinia())
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  while (wrappers.length) wrappers.pop()!.unmount()
  fake?.uninstall()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

function install(extra: Record<string, unknown> = {}): FakeBindings {
  fake = installFakeBindings({
    'App.ValidateAPIKey': undefined,
    'App.SaveAnthropicAPIKey': undefined,
    'App.SaveClaudeSettings': undefined,
    'App.SaveOpenAIAPIKey': undefined,
    'App.SaveOpenAISettings': undefined,
    'App.SaveOllamaSettings': undefined,
    'App.TestOllamaConnection': true,
    'App.RefreshOllamaModels': [{ id: 'tiny:latest', display_name: 'tiny', provider: 'ollama', type: 'chat' }],
    'App.SaveVoyageAPIKey': undefined,
    'ConversationsService.GetAvailableEmbeddingModels': [],
    'ConversationsService.ChangeEmbeddingModel': undefined,
    'App.InitializeBuiltInMCPServers': undefined,
    'App.UpdateMCPServerEnvironmentVariable': undefined,
    'App.CompleteSetup': undefined,
    'App.ValidateFolderPath': undefined,
    ...extra,
  })
  return fake
}

describe('step list', () => {
  it.each([
    [['ollama'], ['welcome', 'llm', 'ollama', 'search', 'filesystem', 'summary']],
    [['ollama', 'openai', 'claude'], ['welcome', 'llm', 'claude', 'openai', 'ollama', 'search', 'filesystem', 'summary']],
    [[], ['welcome', 'llm', 'search', 'filesystem', 'summary']],
  ] as [LLMId[], string[]][])('for %j', (selected, names) => {
    const steps = buildSteps(selected)
    expect(steps.map((s) => s.name)).toEqual(names)
    expect(steps.filter((s) => !s.required).map((s) => s.name)).toEqual(['search', 'filesystem'])
  })
})

describe('finish sequence', () => {
  const state = (extra: Partial<WizardState>): WizardState => ({ ...initialWizardState(), ...extra })

  it('saves keys, switches, search and folders in order, then completes the set-up', async () => {
    const f = install({
      'ConversationsService.GetAvailableEmbeddingModels': [
        { id: 'nomic-embed-text', type: 'local' },
        { id: 'other-api', type: 'api' },
        { id: 'voyage-3-lite', type: 'api' },
      ],
    })
    await finishSetup(
      state({
        selectedLLMs: ['ollama', 'claude'],
        claudeAPIKey: claudeKey,
        ollamaEnabled: true,
        ollamaBaseURL: '',
        searchProvider: 'voyage',
        voyageAPIKey: 'pa-voyage-key',
        fileSystemFolders: ['/home/u/a', '/srv/b c'],
      }),
    )
    expect(f.calls).toEqual([
      ['App.SaveAnthropicAPIKey', [claudeKey]],
      ['App.SaveClaudeSettings', [{ enabled: true, base_url: 'https://api.anthropic.com', models: [] }]],
      ['App.SaveOllamaSettings', [{ enabled: true, base_url: 'http://localhost:11434', models: [] }]],
      ['App.SaveVoyageAPIKey', ['pa-voyage-key']],
      ['ConversationsService.GetAvailableEmbeddingModels', []],
      ['ConversationsService.ChangeEmbeddingModel', ['voyage-3-lite']],
      ['App.InitializeBuiltInMCPServers', []],
      ['App.UpdateMCPServerEnvironmentVariable', ['filesystem', 'MCP_ALLOWED_DIRS', '/home/u/a,/srv/b c', false]],
      ['App.CompleteSetup', []],
    ])
  })

  it('falls back to voyage-3, goes on past a failed tool-server set-up, and leaves the folders alone when there are none', async () => {
    const f = install({ 'App.InitializeBuiltInMCPServers': fails('templates missing') })
    await finishSetup(state({ selectedLLMs: ['ollama'], searchProvider: 'voyage', voyageAPIKey: 'pa-x', fileSystemFolders: [] }))
    expect(f.callsOf('ConversationsService.ChangeEmbeddingModel')).toEqual([['voyage-3']])
    expect(f.callsOf('App.UpdateMCPServerEnvironmentVariable')).toEqual([])
    expect(f.callsOf('App.CompleteSetup')).toHaveLength(1)
  })

  it('a failing call stops the sequence before the set-up is marked complete', async () => {
    const f = install({ 'ConversationsService.ChangeEmbeddingModel': fails('search functionality not available') })
    await expect(
      finishSetup(state({ selectedLLMs: ['ollama'], searchProvider: 'ollama', ollamaEmbeddingModel: 'nomic-embed-text' })),
    ).rejects.toBe('search functionality not available')
    expect(f.callsOf('App.InitializeBuiltInMCPServers')).toEqual([])
    expect(f.callsOf('App.CompleteSetup')).toEqual([])
  })

  it('a provider dropped again is neither saved nor switched on', async () => {
    const f = install()
    await finishSetup(state({ selectedLLMs: ['ollama'], claudeAPIKey: claudeKey, ollamaEnabled: true }))
    expect(f.callsOf('App.SaveAnthropicAPIKey')).toEqual([])
    expect(f.callsOf('App.SaveClaudeSettings')).toEqual([])
  })
})

describe('wizard', () => {
  function mountWizard() {
    const w = mount(SetupWizard, { attachTo: document.body, global: { directives: { 'no-autocomplete': noAutocomplete } } })
    wrappers.push(w)
    return w
  }
  const el = (w: VueWrapper, id: string) => w.get(`[data-testid="${id}"]`)
  const progress = (w: VueWrapper) => el(w, 'wizard-progress').text()
  const nextDisabled = (w: VueWrapper) => el(w, 'wizard-next').attributes('disabled') !== undefined
  async function click(w: VueWrapper, id: string) {
    await el(w, id).trigger('click')
    await flushPromises()
  }

  it('goes through Claude and Ollama to the summary and finishes with one complete', async () => {
    const f = install()
    const w = mountWizard()
    await flushPromises()
    expect(progress(w)).toBe('Step 1 of 5')
    await click(w, 'wizard-next')

    // No provider yet: Next stays disabled with the hint.
    expect(nextDisabled(w)).toBe(true)
    expect(el(w, 'llm-none').text()).toBe('Please select at least one LLM provider to continue')
    await w.get('[data-llm="ollama"]').trigger('keydown', { key: 'Enter' })
    await w.get('[data-llm="claude"]').trigger('click')
    expect(progress(w)).toBe('Step 2 of 7')
    expect(nextDisabled(w)).toBe(false)
    await click(w, 'wizard-next')

    // Claude comes first whatever the order of choice; Next waits for a validated key.
    expect(w.find('[data-testid="setup-key-anthropic"]').exists()).toBe(true)
    expect(nextDisabled(w)).toBe(true)
    await w.get('[data-testid="api-key-field"]').setValue(claudeKey.slice(0, 20))
    expect(el(w, 'key-error').text()).toBe('API key seems too short')
    await w.get('[data-testid="api-key-field"]').setValue(claudeKey)
    await click(w, 'key-test')
    expect(el(w, 'key-result').text()).toBe('API key validated successfully! Connection to Anthropic API confirmed.')
    expect(nextDisabled(w)).toBe(false)

    // Back and forth keeps the key and its verdict without a new check.
    await click(w, 'wizard-back')
    await click(w, 'wizard-next')
    expect((el(w, 'api-key-field').element as HTMLInputElement).value).toBe(claudeKey)
    expect(nextDisabled(w)).toBe(false)
    await vi.advanceTimersByTimeAsync(2000)
    expect(f.callsOf('App.ValidateAPIKey')).toEqual([['anthropic', claudeKey]])
    await click(w, 'wizard-next')

    // The Ollama page tests at once, saving Ollama as switched on.
    expect(el(w, 'setup-ollama-result').text()).toContain('Connected to Ollama successfully!')
    expect(el(w, 'setup-ollama-result').text()).toContain('• tiny:latest')
    expect(f.callsOf('App.SaveOllamaSettings')).toEqual([[{ enabled: true, base_url: 'http://localhost:11434', models: [] }]])
    await click(w, 'wizard-next')

    // Search and folders are optional.
    expect(w.find('[data-testid="setup-search"]').exists()).toBe(true)
    await click(w, 'wizard-skip')
    await w.get('[data-testid="directory-path"]').setValue('/home/u/notes')
    await click(w, 'directory-add')
    await w.findAll('[data-testid="directory-path"]')[1].setValue('/srv/data')
    await click(w, 'wizard-skip')

    expect(progress(w)).toBe('Step 7 of 7')
    expect(el(w, 'summary-providers').text()).toContain('Claude (Anthropic) - API key configured')
    expect(el(w, 'summary-providers').text()).toContain('Ollama - http://localhost:11434')
    expect(el(w, 'summary-search').text()).toContain('Not configured (can be enabled later)')
    expect(el(w, 'summary-folders').text()).toContain('2 folder(s) allowed:')
    expect(el(w, 'wizard-next').text()).toBe('Finish')
    expect(w.find('[data-testid="wizard-skip"]').exists()).toBe(false)
    await click(w, 'wizard-next')

    expect(w.emitted('complete')).toHaveLength(1)
    expect(f.callsOf('App.SaveAnthropicAPIKey')).toEqual([[claudeKey]])
    expect(f.callsOf('App.UpdateMCPServerEnvironmentVariable')).toEqual([['filesystem', 'MCP_ALLOWED_DIRS', '/home/u/notes,/srv/data', false]])
    expect(f.callsOf('App.CompleteSetup')).toHaveLength(1)
  })

  it('the folder step refuses a folder that does not exist, as the context-folder dialog does', async () => {
    install({
      'App.ValidateFolderPath': (p: unknown) => {
        if (p !== '/home/u/notes') throw `folder does not exist: ${p}`
      },
    })
    const w = mountWizard()
    await flushPromises()
    await click(w, 'wizard-next')
    await w.get('[data-llm="ollama"]').trigger('click')
    await click(w, 'wizard-next')
    await click(w, 'wizard-next')
    await click(w, 'wizard-skip')
    expect(w.find('[data-testid="setup-filesystem"]').exists()).toBe(true)
    expect(nextDisabled(w)).toBe(false)
    await w.get('[data-testid="directory-path"]').setValue('/home/u/nowhere')
    await flushPromises()
    expect(el(w, 'directory-errors').text()).toBe('folder does not exist: /home/u/nowhere')
    expect(nextDisabled(w)).toBe(true)
    await w.get('[data-testid="directory-path"]').setValue('/home/u/notes')
    await flushPromises()
    expect(w.find('[data-testid="directory-errors"]').exists()).toBe(false)
    expect(nextDisabled(w)).toBe(false)
    await click(w, 'wizard-next')
    expect(el(w, 'summary-folders').text()).toContain('/home/u/notes')
  })

  it('a failed Ollama test keeps Next disabled; a failed finish shows the fixed message and can be run again', async () => {
    let complete = fails('failed to save settings')
    const f = install({
      'App.TestOllamaConnection': fails('connection refused'),
      'App.CompleteSetup': () => complete(),
    })
    const w = mountWizard()
    await flushPromises()
    await click(w, 'wizard-next')
    await w.get('[data-llm="ollama"]').trigger('click')
    await click(w, 'wizard-next')
    expect(el(w, 'setup-ollama-result').text()).toBe('Could not connect to Ollama. Make sure Ollama is running with "ollama serve"')
    expect(nextDisabled(w)).toBe(true)

    // A changed address is not tested until the button is used.
    await w.get('[data-testid="setup-ollama-url"]').setValue('http://127.0.0.1:7777')
    expect(f.callsOf('App.TestOllamaConnection')).toHaveLength(1)
    expect(nextDisabled(w)).toBe(true)
    fake!.uninstall()
    const f2 = install({ 'App.CompleteSetup': () => complete() })
    await click(w, 'setup-ollama-test')
    expect(f2.callsOf('App.SaveOllamaSettings')).toEqual([[{ enabled: true, base_url: 'http://127.0.0.1:7777', models: [] }]])
    expect(nextDisabled(w)).toBe(false)
    await click(w, 'wizard-next')
    await click(w, 'wizard-skip')
    await click(w, 'wizard-skip')

    await click(w, 'wizard-next')
    expect(el(w, 'wizard-error').text()).toBe('Failed to complete setup. Please try again.')
    expect(w.find('[data-testid="setup-summary"]').exists()).toBe(true)
    expect(w.emitted('complete')).toBeUndefined()

    complete = () => undefined as never
    await click(w, 'wizard-next')
    expect(w.find('[data-testid="wizard-error"]').exists()).toBe(false)
    expect(w.emitted('complete')).toHaveLength(1)
    expect(f2.callsOf('App.SaveOllamaSettings').at(-1)).toEqual([{ enabled: true, base_url: 'http://127.0.0.1:7777', models: [] }])
  })
})
