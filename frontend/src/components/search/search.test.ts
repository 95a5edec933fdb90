import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import SearchPage from '../../screens/SearchPage.vue'
import SearchSettingsPage from '../../screens/settings/SearchSettingsPage.vue'
import { useComponentTests } from '../../test/componentTests'
import { fails, installFakeBindings } from '../../test/fakeBindings'
import { useSearchStore } from '../../stores/search'
import { useTabsStore } from '../../stores/tabs'
import { SearchTab } from '../../tabs/simpleTabs'

const { mountWith } = useComponentTests()

const hit = (conversation: string, score: number, title = 'Cats', content = `hit ${score}`) => ({
  id: `${conversation}-${score}`,
  content,
  score,
  metadata: { conversation_id: conversation, title, project_id: 'p1' },
})

function openSearch(query: string, projectId = '') {
  const tabs = useTabsStore()
  tabs.addSearchTab(query, projectId)
  return tabs.getActiveTab() as SearchTab
}

describe('search tab', () => {
  it('groups hits by conversation, best first, five shown per group', async () => {
    const fake = installFakeBindings({
      'ConversationsService.SearchConversations': [
        hit('a', 0.51), hit('b', 0.9, ''), hit('a', 0.7), hit('a', 0.6), hit('a', 0.95), hit('a', 0.3), hit('a', 0.2), hit('a', 0.1),
      ],
    })
    const tab = openSearch('cats sleeping on windowsills')
    expect(tab.title).toBe('Search: cats sleeping on win...')
    const w = mountWith(SearchPage, { tabId: tab.id })
    await flushPromises()
    expect(fake.callsOf('ConversationsService.SearchConversations')).toEqual([['cats sleeping on windowsills', 20]])
    const groups = w.findAll('[data-testid="search-group"]')
    expect(groups.map((g) => g.attributes('data-conversation-id'))).toEqual(['a', 'b'])
    expect(groups[0].text()).toContain('95%')
    expect(groups[0].text().indexOf('95%')).toBeLessThan(groups[0].text().indexOf('70%'))
    expect(groups[0].text()).not.toContain('hit 0.2')
    expect(groups[0].text()).toContain('+2 more matches in this conversation')
    expect(groups[1].text()).toContain('Untitled Conversation')
    expect(w.text()).toContain('Found 8 results')
  })

  it('lists no hit that shares nothing with the query (0% or less)', async () => {
    installFakeBindings({
      'ConversationsService.SearchConversations': [hit('a', 0.63), hit('a', 0.004), hit('b', 0), hit('c', -0.2), hit('a', 0.005)],
    })
    const tab = openSearch('dough')
    const w = mountWith(SearchPage, { tabId: tab.id })
    await flushPromises()
    const groups = w.findAll('[data-testid="search-group"]')
    expect(groups.map((g) => g.attributes('data-conversation-id'))).toEqual(['a'])
    expect(groups[0].text()).not.toContain('0%')
    expect(groups[0].text()).toContain('1%')
    expect(w.text()).toContain('Found 2 results')
  })

  it('searches a project with its limit, shows failures and clears them on the next search', async () => {
    let calls = 0
    const fake = installFakeBindings({
      'ProjectsService.LoadProject': { id: 'p1', name: 'Garden' },
      'ConversationsService.SearchInProject': () => {
        if (calls++ === 0) throw 'search failed: queryText is empty'
        return []
      },
    })
    const tab = openSearch('roses', 'p1')
    const w = mountWith(SearchPage, { tabId: tab.id })
    await flushPromises()
    expect(fake.callsOf('ConversationsService.SearchInProject')).toEqual([['roses', 'p1', 20]])
    expect(w.get('[data-testid="search-error"]').text()).toBe('search failed: queryText is empty')
    expect(w.text()).toContain('Searching in project: Garden')
    await w.get('[data-testid="search-page-input"]').setValue('  tulips ')
    await w.get('[data-testid="search-page-input"]').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(w.find('[data-testid="search-error"]').exists()).toBe(false)
    expect(w.get('[data-testid="search-empty"]').text()).toContain('No results found for "tulips"')
  })
})

describe('search store', () => {
  it('takes unknown reindex statuses as failed and polls while running or paused', async () => {
    vi.useFakeTimers()
    const states = [
      { status: 'running', processed_count: 1, total_conversations: 3 },
      { status: 'paused', processed_count: 2, total_conversations: 3 },
      { status: 'exploded', processed_count: 2, total_conversations: 3 },
    ]
    const fake = installFakeBindings({ 'ConversationsService.GetReindexState': () => states.shift() ?? null })
    const store = useSearchStore()
    store.startReindexStatePolling()
    await flushPromises()
    expect(store.reindexProgress).toBe(33)
    expect(store.isReindexing).toBe(true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.isReindexPaused).toBe(true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.reindexState?.status).toBe('failed')
    await vi.advanceTimersByTimeAsync(5000)
    expect(fake.callsOf('ConversationsService.GetReindexState')).toHaveLength(3)
    expect(store.isPollingReindexState).toBe(false)
  })
})

describe('search settings', () => {
  const models = [
    { id: 'voyage-3.5-lite', name: 'Voyage 3.5 Lite (Latest)', type: 'api', dimension: 1024 },
    { id: 'nomic-embed-text', name: 'Nomic Embed Text (Local)', type: 'local', dimension: 768 },
  ]

  it('says what to set up without a model, and what a chosen local model still lacks', async () => {
    installFakeBindings({
      'ConversationsService.GetAvailableEmbeddingModels': models,
      'ConversationsService.GetCurrentEmbeddingModel': fails('search functionality not available'),
      'ConversationsService.GetReindexState': null,
      'App.GetOllamaSettings': { enabled: false, base_url: '', models: [] },
    })
    const w = mountWith(SearchSettingsPage, {})
    await flushPromises()
    expect(w.get('[data-testid="search-not-set-up"]').text()).toContain('Conversation search is not set up yet')
    expect(w.get('[data-testid="search-model-select"]').text()).toContain('Nomic Embed Text (Local) (768D)')
    await w.get('[data-testid="search-model-select"]').setValue('nomic-embed-text')
    await flushPromises()
    const steps = w.get('[data-testid="search-ollama-requirements"]')
    expect(steps.text()).toContain('Ollama is disabled')
    expect(steps.find('[data-testid="ollama-step-connect"]').exists()).toBe(false)
    expect(w.get('[data-testid="search-not-ready"]').text()).toBe('Complete all requirements above to enable model switching.')
  })

  it('blocks a rebuild of a cloud index without a key', async () => {
    installFakeBindings({
      'ConversationsService.GetAvailableEmbeddingModels': models,
      'ConversationsService.GetCurrentEmbeddingModel': models[0],
      'ConversationsService.GetReindexState': null,
      'App.GetOllamaSettings': { enabled: false, base_url: '', models: [] },
      'App.GetVoyageAPIKey': '',
    })
    const w = mountWith(SearchSettingsPage, {})
    await flushPromises()
    expect(w.get('[data-testid="reindex-rebuild"]').attributes('disabled')).toBeDefined()
    expect(w.text()).toContain('Voyage AI API key is not configured.')
  })
  it('shows why a pause was refused and drops the message once a pause goes through', async () => {
    const running = { session_id: 's', status: 'running', processed_count: 2, total_conversations: 5, failed_count: 0, errors: [] }
    let pauses = 0
    installFakeBindings({
      'ConversationsService.GetAvailableEmbeddingModels': models,
      'ConversationsService.GetCurrentEmbeddingModel': models[1],
      'ConversationsService.GetReindexState': () => (pauses > 1 ? { ...running, status: 'paused' } : running),
      'ConversationsService.PauseReindex': () => {
        if (++pauses === 1) throw 'failed to save reindex state: No space left on device'
      },
      'App.GetOllamaSettings': { enabled: true, base_url: 'http://127.0.0.1:1', models: [] },
    })
    const w = mountWith(SearchSettingsPage, {})
    await flushPromises()
    await w.get('[data-testid="reindex-pause"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="reindex-action-error"]').text()).toBe('failed to save reindex state: No space left on device')
    await w.get('[data-testid="reindex-pause"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="reindex-status"]').text()).toBe('Reindexing paused')
    expect(w.find('[data-testid="reindex-action-error"]').exists()).toBe(false)
  })
  it('says why Save & Start Reindexing failed, with the selection back on the current model', async () => {
    installFakeBindings({
      'ConversationsService.GetAvailableEmbeddingModels': models,
      'ConversationsService.GetCurrentEmbeddingModel': models[1],
      'ConversationsService.GetReindexState': null,
      'ConversationsService.ChangeEmbeddingModel': fails('failed to create new engine: failed to create index directory: No space left on device'),
      'App.GetOllamaSettings': { enabled: true, base_url: 'http://127.0.0.1:1', models: [] },
      'App.GetVoyageAPIKey': 'stored',
    })
    const w = mountWith(SearchSettingsPage, {})
    await flushPromises()
    await w.get('[data-testid="search-model-select"]').setValue('voyage-3.5-lite')
    await flushPromises()
    await w.get('[data-testid="search-save-reindex"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="search-save-error"]').text()).toBe(
      'failed to create new engine: failed to create index directory: No space left on device',
    )
    expect((w.get('[data-testid="search-model-select"]').element as HTMLSelectElement).value).toBe('nomic-embed-text')
  })
})
