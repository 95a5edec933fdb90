import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import ClaudeSettings from './ClaudeSettings.vue'
import OpenAISettingsPage from './OpenAISettingsPage.vue'
import OllamaSettingsPage from './OllamaSettingsPage.vue'
import PromptsSettingsPage from './PromptsSettingsPage.vue'
import TroubleshootingPage from './TroubleshootingPage.vue'
import LocalFoldersPage from './LocalFoldersPage.vue'
import SettingsPage from '../SettingsPage.vue'
import ApiKeyInput from '../../components/settings/ApiKeyInput.vue'
import { noAutocomplete } from '../../lib/directives'
import { defaultPrompts } from '../../lib/prompts'
import { resetBackendForTests } from '../../bindings'
import { useSettingsStore } from '../../stores/settings'
import { fails, installFakeBindings, type FakeBindings } from '../../test/fakeBindings'

let pinia: Pinia
const wrappers: VueWrapper[] = []
let fake: FakeBindings | undefined

function mountWith(component: unknown, props: Record<string, unknown> = {}) {
  const w = mount(component as never, {
    props: props as never,
    attachTo: document.body,
    global: { plugins: [pinia], directives: { 'no-autocomplete': noAutocomplete } },
  })
  wrappers.push(w)
  return w
}

function install(answers: Record<string, unknown>): FakeBindings {
  fake = installFakeBindings(answers)
  return fake
}

const claudeKey = 'sk-ant-' + 'a'.repeat(23) // 30 characters
const otherKey = 'sk-ant-' + 'b'.repeat(30)

beforeEach(() => {
  resetBackendForTests()
  pinia = createPinia()
  setActivePinia(pinia)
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

function claudeAnswers(extra: Record<string, unknown> = {}) {
  return {
    'App.GetAnthropicAPIKey': '',
    'App.GetClaudeSettings': { enabled: true, base_url: 'https://claude.example', models: [] },
    'App.SaveClaudeSettings': undefined,
    'App.SaveAnthropicAPIKey': undefined,
    'App.ValidateAPIKey': undefined,
    ...extra,
  }
}

async function type(w: VueWrapper, text: string) {
  await w.get('[data-testid="api-key-field"]').setValue(text)
}
const text = (w: VueWrapper, id: string) => (w.find(`[data-testid="${id}"]`).exists() ? w.get(`[data-testid="${id}"]`).text() : null)

describe('provider key screen', () => {
  it('checks the form at once and validates a well-formed key one second after the change', async () => {
    const f = install(claudeAnswers())
    const w = mountWith(ClaudeSettings)
    await flushPromises()

    await type(w, claudeKey.slice(0, 29))
    expect(text(w, 'key-error')).toBe('API key seems too short')
    await type(w, 'sk-xyz-' + 'a'.repeat(30))
    expect(text(w, 'key-error')).toBe('API key should start with "sk-ant-"')
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.callsOf('App.ValidateAPIKey')).toEqual([])

    await type(w, claudeKey)
    expect(text(w, 'key-error')).toBeNull()
    await vi.advanceTimersByTimeAsync(999)
    expect(f.callsOf('App.ValidateAPIKey')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(f.callsOf('App.ValidateAPIKey')).toEqual([['anthropic', claudeKey]])
    expect(text(w, 'key-result')).toBe('API key validated successfully! Connection to Anthropic confirmed.')
    expect(w.get('[data-testid="key-save"]').attributes('disabled')).toBeUndefined()
  })

  it('a failed validation shows the fixed message and keeps Save disabled; retyping the last good key needs no new check', async () => {
    let valid = true
    const f = install(
      claudeAnswers({
        'App.ValidateAPIKey': () => {
          if (!valid) throw 'API key validation failed: 401'
        },
      }),
    )
    const w = mountWith(ClaudeSettings)
    await flushPromises()
    await type(w, claudeKey)
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()

    valid = false
    await type(w, otherKey)
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(text(w, 'key-result')).toBe('Failed to validate API key. Please check your key and try again.')
    expect(w.get('[data-testid="key-save"]').attributes('disabled')).toBeDefined()

    // The last good key was forgotten by the failure, so it is checked again.
    valid = true
    await type(w, claudeKey)
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(f.callsOf('App.ValidateAPIKey')).toHaveLength(3)

    await type(w, claudeKey + 'x')
    await type(w, claudeKey)
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(f.callsOf('App.ValidateAPIKey')).toHaveLength(3)
    expect(w.get('[data-testid="key-save"]').attributes('disabled')).toBeUndefined()
  })

  it('a check that reached no service says so with its cause instead of blaming the key', async () => {
    install(
      claudeAnswers({
        'App.ValidateAPIKey': () => {
          throw 'API key validation failed: could not reach the service: error sending request: GET https://api.anthropic.com/v1/models: Could not resolve host: api.anthropic.com (Temporary failure in name resolution)'
        },
      }),
    )
    const w = mountWith(ClaudeSettings)
    await flushPromises()
    await type(w, claudeKey)
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(text(w, 'key-result')).toBe(
      'Could not reach the Anthropic API: error sending request: GET https://api.anthropic.com/v1/models: Could not resolve host: api.anthropic.com (Temporary failure in name resolution)',
    )
    expect(w.get('[data-testid="key-save"]').attributes('disabled')).toBeDefined()
  })

  it('a key typed while a check runs is not saved on the verdict of the earlier key', async () => {
    let release!: () => void
    const answers: string[] = []
    const f = install(
      claudeAnswers({
        'App.ValidateAPIKey': (_p: unknown, key: unknown) => {
          answers.push(key as string)
          if (answers.length === 1) return new Promise<void>((ok) => (release = ok))
          throw 'bad key'
        },
      }),
    )
    const w = mountWith(ClaudeSettings)
    await flushPromises()
    await type(w, claudeKey)
    await vi.advanceTimersByTimeAsync(1000)
    await type(w, otherKey)
    await vi.advanceTimersByTimeAsync(1000) // finds the first check still running
    release()
    await flushPromises()
    expect(w.get('[data-testid="key-save"]').attributes('disabled')).toBeDefined()
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(f.callsOf('App.ValidateAPIKey').map(([, k]) => k)).toEqual([claudeKey, otherKey])
    expect(text(w, 'key-result')).toBe('Failed to validate API key. Please check your key and try again.')
  })

  it('saves the key, then keeps the stored key masked; a failed save says so', async () => {
    let failSave = false
    const f = install(
      claudeAnswers({
        'App.SaveAnthropicAPIKey': () => {
          if (failSave) throw 'keyring locked'
        },
      }),
    )
    const w = mountWith(ClaudeSettings)
    await flushPromises()
    await type(w, claudeKey)
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    await w.get('[data-testid="api-key-toggle"]').trigger('click')
    expect(w.get('[data-testid="api-key-field"]').attributes('type')).toBe('text')

    await w.get('[data-testid="key-save"]').trigger('click')
    await flushPromises()
    expect(f.callsOf('App.SaveAnthropicAPIKey')).toEqual([[claudeKey]])
    expect(text(w, 'key-notice')).toBe('✓ API key saved successfully!')
    expect(w.get('[data-testid="api-key-field"]').attributes('type')).toBe('password')
    expect(w.get('[data-testid="api-key-toggle"]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-testid="key-save"]').exists()).toBe(false)
    expect(w.find('[data-testid="key-remove"]').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(2000)
    expect(text(w, 'key-notice')).toBeNull()

    failSave = true
    await type(w, otherKey)
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    await w.get('[data-testid="key-save"]').trigger('click')
    await flushPromises()
    expect(text(w, 'key-error')).toBe('Failed to save API key. Please try again.')
  })

  it('shows a stored key masked and removes it, switching the provider off with the address that was read', async () => {
    const f = install(claudeAnswers({ 'App.GetAnthropicAPIKey': claudeKey }))
    const w = mountWith(ClaudeSettings)
    await flushPromises()
    const field = w.get('[data-testid="api-key-field"]')
    expect((field.element as HTMLInputElement).value).toBe(claudeKey)
    expect(field.attributes('type')).toBe('password')
    await w.get('[data-testid="api-key-toggle"]').trigger('click')
    expect(field.attributes('type')).toBe('password')

    await w.get('[data-testid="key-remove"]').trigger('click')
    await flushPromises()
    expect(f.callsOf('App.SaveAnthropicAPIKey')).toEqual([['']])
    expect(f.callsOf('App.SaveClaudeSettings')).toEqual([[{ enabled: false, base_url: 'https://claude.example', models: [] }]])
    expect(w.find('[data-testid="key-section"]').exists()).toBe(false)
    expect(text(w, 'key-notice')).toBe('✓ Claude API key removed and Claude disabled')
    expect(f.callsOf('App.ValidateAPIKey')).toEqual([])
  })

  it('a failed removal keeps the key and says so', async () => {
    const f = install(claudeAnswers({ 'App.GetAnthropicAPIKey': claudeKey, 'App.SaveAnthropicAPIKey': fails('locked') }))
    const w = mountWith(ClaudeSettings)
    await flushPromises()
    await w.get('[data-testid="key-remove"]').trigger('click')
    await flushPromises()
    expect(text(w, 'key-error')).toBe('Failed to reset API key. Please try again.')
    expect(f.callsOf('App.SaveClaudeSettings')).toEqual([])
    expect(w.find('[data-testid="key-remove"]').exists()).toBe(true)
  })

  it('the OpenAI screen uses its own calls and rules; its switch saves at once and hides the key section', async () => {
    const f = install({
      'App.GetOpenAIAPIKey': fails('no keyring'),
      'App.GetOpenAISettings': { enabled: true, base_url: 'https://api.openai.com', models: [] },
      'App.SaveOpenAISettings': undefined,
      'App.ValidateAPIKey': undefined,
    })
    const w = mountWith(OpenAISettingsPage)
    await flushPromises()
    await type(w, 'sk-' + 'a'.repeat(36))
    expect(text(w, 'key-error')).toBe('API key seems too short')
    await type(w, 'sk-' + 'a'.repeat(37))
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(f.callsOf('App.ValidateAPIKey')).toEqual([['openai', 'sk-' + 'a'.repeat(37)]])
    expect(text(w, 'key-result')).toBe('API key validated successfully! Connection to OpenAI confirmed.')

    await w.get('[data-testid="provider-switch"]').setValue(false)
    await flushPromises()
    expect(f.callsOf('App.SaveOpenAISettings')).toEqual([[{ enabled: false, base_url: 'https://api.openai.com', models: [] }]])
    expect(w.find('[data-testid="key-section"]').exists()).toBe(false)
  })
})

describe('ApiKeyInput', () => {
  it('pastes the trimmed clipboard text, ignores an empty clipboard and switches the masking', async () => {
    let clip = '  sk-pasted  '
    ;(globalThis as { tolvarRuntime?: unknown }).tolvarRuntime = { clipboardText: async () => clip }
    try {
      const w = mountWith(ApiKeyInput, { modelValue: '', label: 'Key' })
      await w.get('[data-testid="api-key-paste"]').trigger('click')
      await flushPromises()
      clip = '   '
      await w.get('[data-testid="api-key-paste"]').trigger('click')
      await flushPromises()
      expect(w.emitted('update:modelValue')).toEqual([['sk-pasted']])
      expect(document.activeElement).toBe(w.get('[data-testid="api-key-field"]').element)

      const toggle = w.get('[data-testid="api-key-toggle"]')
      expect(toggle.attributes('title')).toBe('Show API key')
      await toggle.trigger('click')
      expect(toggle.attributes('title')).toBe('Hide API key')
      expect(w.get('[data-testid="api-key-field"]').attributes('type')).toBe('text')
      expect(w.get('[data-testid="api-key-field"]').attributes('autocomplete')).toBe('off')
    } finally {
      delete (globalThis as { tolvarRuntime?: unknown }).tolvarRuntime
    }
  })
})

describe('Ollama screen', () => {
  function answers(extra: Record<string, unknown> = {}) {
    return {
      'App.GetOllamaSettings': { enabled: true, base_url: 'http://127.0.0.1:9', models: [] },
      'App.SaveOllamaSettings': undefined,
      'App.TestOllamaConnection': true,
      'App.RefreshOllamaModels': [{ id: 'tiny:latest', display_name: 'tiny', provider: 'ollama', type: 'chat' }],
      ...extra,
    }
  }

  it('tests against the typed address after saving it, and shows a failure in the back end words', async () => {
    let up = true
    const f = install(
      answers({
        'App.TestOllamaConnection': () => {
          if (!up) throw 'connection refused'
          return true
        },
      }),
    )
    const w = mountWith(OllamaSettingsPage)
    await flushPromises()
    expect(text(w, 'ollama-no-models')).toContain('No models found.')
    await w.get('[data-testid="ollama-url"]').setValue('http://127.0.0.1:4321')
    expect(f.callsOf('App.SaveOllamaSettings')).toEqual([])
    await w.get('[data-testid="ollama-test"]').trigger('click')
    await flushPromises()
    // Once connected, the list is the new server's models.
    expect(f.calls.map(([n]) => n).slice(-4)).toEqual(['App.SaveOllamaSettings', 'App.TestOllamaConnection', 'App.RefreshOllamaModels', 'App.SaveOllamaSettings'])
    expect(f.callsOf('App.SaveOllamaSettings')[0]).toEqual([{ enabled: true, base_url: 'http://127.0.0.1:4321', models: [] }])
    expect(text(w, 'ollama-message')).toBe('✓ Connection successful')
    expect(text(w, 'ollama-models')).toContain('tiny:latest')

    up = false
    await w.get('[data-testid="ollama-test"]').trigger('click')
    await flushPromises()
    expect(text(w, 'ollama-message')).toBe('✗ Connection failed: connection refused')
    expect(w.get('[data-testid="ollama-message"]').classes()).toContain('text-error-text-alt')
  })

  it('refresh lists the models and saves them; switching off saves the shown address and hides the sections', async () => {
    const f = install(answers())
    const w = mountWith(OllamaSettingsPage)
    await flushPromises()
    await w.get('[data-testid="ollama-refresh"]').trigger('click')
    await flushPromises()
    expect(text(w, 'ollama-models')).toContain('tiny:latest')
    expect(f.callsOf('App.SaveOllamaSettings')).toHaveLength(1)
    await w.get('[data-testid="ollama-url"]').setValue('http://127.0.0.1:5555')
    await w.get('[data-testid="provider-switch"]').setValue(false)
    await flushPromises()
    const last = f.callsOf('App.SaveOllamaSettings').at(-1)![0] as { enabled: boolean; base_url: string; models: { id: string }[] }
    expect([last.enabled, last.base_url, last.models.map((m) => m.id)]).toEqual([false, 'http://127.0.0.1:5555', ['tiny:latest']])
    expect(w.find('[data-testid="ollama-url"]').exists()).toBe(false)
    expect(w.find('[data-testid="ollama-refresh"]').exists()).toBe(false)
  })
})

describe('prompts and logging screens', () => {
  it('shows an empty stored prompt as its default and saves the three texts as shown', async () => {
    const f = install({
      'App.LoadPrompts': { all_conversations: '', tool_use: 'Use tools sparingly.', all_agents: 'Be brief.' },
      'App.SavePrompts': undefined,
    })
    const w = mountWith(PromptsSettingsPage)
    await flushPromises()
    const area = (field: string) => w.get(`[data-testid="prompt-${field}"]`).element as HTMLTextAreaElement
    expect(area('all_conversations').value).toBe(defaultPrompts.all_conversations)
    expect(area('tool_use').value).toBe('Use tools sparingly.')
    await w.get('[data-testid="revert-all_agents"]').trigger('click')
    expect(f.callsOf('App.SavePrompts')).toEqual([])
    await w.get('[data-testid="prompts-save"]').trigger('click')
    await flushPromises()
    expect(f.callsOf('App.SavePrompts')).toEqual([
      [{ all_conversations: defaultPrompts.all_conversations, tool_use: 'Use tools sparingly.', all_agents: defaultPrompts.all_agents }],
    ])
  })

  it('a failed prompt load shows the defaults', async () => {
    install({ 'App.LoadPrompts': fails('error loading settings') })
    const w = mountWith(PromptsSettingsPage)
    await flushPromises()
    expect((w.get('[data-testid="prompt-tool_use"]').element as HTMLTextAreaElement).value).toBe(defaultPrompts.tool_use)
  })

  it('shows a count stored as 0 as its default and sends every value, hidden counts too', async () => {
    const f = install({
      'App.LoadTroubleshootingSettings': {
        conversation_logging_enabled: true,
        conversation_max_file_count: 0,
        agent_logging_enabled: false,
        agent_max_file_count: 7,
      },
      'App.SaveTroubleshootingSettings': undefined,
    })
    const w = mountWith(TroubleshootingPage)
    await flushPromises()
    expect((w.get('[data-testid="count-conversation_max_file_count"]').element as HTMLInputElement).value).toBe('20')
    expect(w.find('[data-testid="count-agent_max_file_count"]').exists()).toBe(false)
    await w.get('[data-testid="count-conversation_max_file_count"]').setValue('1500')
    await w.get('[data-testid="troubleshooting-save"]').trigger('click')
    await flushPromises()
    expect(f.callsOf('App.SaveTroubleshootingSettings')).toEqual([
      [{ conversation_logging_enabled: true, conversation_max_file_count: 1500, agent_logging_enabled: false, agent_max_file_count: 7 }],
    ])
  })
})

describe('local folders screen', () => {
  it('shows each path or its failure, and opens a folder once however quickly it is asked twice', async () => {
    let release!: () => void
    const f = install({
      'App.GetDataFolderPath': '/home/u/.local/share/Tolvar',
      'App.GetConfigFolderPath': fails('no config folder'),
      'App.OpenFinder': () => new Promise<void>((ok) => (release = ok)),
    })
    const w = mountWith(LocalFoldersPage)
    expect(w.get('[data-testid="folder-data"] [data-testid="folder-path"]').text()).toBe('Loading...')
    await flushPromises()
    expect(w.get('[data-testid="folder-data"] [data-testid="folder-path"]').text()).toBe('/home/u/.local/share/Tolvar')
    expect(w.get('[data-testid="folder-config"] [data-testid="folder-error"]').text()).toBe('Failed to retrieve configuration folder path')
    expect(w.get('[data-testid="folder-config"] [data-testid="folder-open"]').attributes('disabled')).toBeDefined()

    const open = w.get('[data-testid="folder-data"] [data-testid="folder-open"]')
    await open.trigger('click')
    await open.trigger('click')
    expect(open.text()).toBe('Opening...')
    release()
    await flushPromises()
    expect(f.callsOf('App.OpenFinder')).toEqual([['/home/u/.local/share/Tolvar']])
  })
})

describe('settings tab', () => {
  it('shows the screen of the chosen item and the Claude screen for any other', async () => {
    install({
      'App.GetAnthropicAPIKey': '',
      'App.GetClaudeSettings': { enabled: false, base_url: '', models: [] },
      'App.LoadPrompts': { all_conversations: '', tool_use: '', all_agents: '' },
    })
    const w = mountWith(SettingsPage, { tabId: 't1' })
    const settings = useSettingsStore()
    expect(w.find('[data-testid="provider-key-settings"]').exists()).toBe(true)
    settings.selectItem('prompts')
    await flushPromises()
    expect(w.find('[data-testid="prompts-settings"]').exists()).toBe(true)
    settings.selectItem('bogus' as never)
    await flushPromises()
    expect(w.find('[data-testid="provider-key-settings"]').exists()).toBe(true)
  })

  it('the store falls back to the initial Ollama settings when they cannot be read', async () => {
    install({ 'App.GetOllamaSettings': { enabled: true, base_url: 'http://127.0.0.1:1', models: [] } })
    const settings = useSettingsStore()
    await settings.loadOllamaSettings()
    expect(settings.ollamaSettings.enabled).toBe(true)
    fake?.uninstall()
    install({ 'App.GetOllamaSettings': fails('boom') })
    await settings.loadOllamaSettings()
    expect(settings.ollamaSettings).toEqual({ enabled: false, base_url: 'http://localhost:11434', models: [] })
    expect(settings.isLoading).toBe(false)
  })
})

describe('key route page', () => {
  it('stores the key as typed, shows Saved two seconds later for three seconds', async () => {
    const { createRouter, createMemoryHistory } = await import('vue-router')
    const SettingsRoute = (await import('../../pages/SettingsRoute.vue')).default
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { template: '<div/>' } }] })
    const f = install({ 'App.GetAnthropicAPIKey': 'sk-ant-stored', 'App.SaveAnthropicAPIKey': undefined })
    const w = mount(SettingsRoute, { attachTo: document.body, global: { plugins: [pinia, router] } })
    wrappers.push(w)
    await flushPromises()
    const field = w.get('[data-testid="route-api-key"]')
    expect([(field.element as HTMLInputElement).value, field.attributes('type')]).toEqual(['sk-ant-stored', 'password'])
    await field.setValue('anything')
    await w.get('[data-testid="route-save"]').trigger('click')
    await flushPromises()
    expect(f.callsOf('App.SaveAnthropicAPIKey')).toEqual([['anything']])
    expect(w.get('[data-testid="route-save"]').text()).toBe('Saving...')
    expect(w.get('[data-testid="route-save"]').attributes('disabled')).toBeDefined()
    await vi.advanceTimersByTimeAsync(2000)
    expect(w.find('[data-testid="route-saved"]').exists()).toBe(true)
    expect(w.get('[data-testid="route-save"]').attributes('disabled')).toBeUndefined()
    await vi.advanceTimersByTimeAsync(3000)
    expect(w.find('[data-testid="route-saved"]').exists()).toBe(false)
  })
})
