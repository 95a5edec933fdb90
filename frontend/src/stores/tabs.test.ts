import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useTabsStore } from './tabs'
import { useAgentStore } from './agent'
import { AgentTab, BaseTab, ChatTab, CorpusTab, ProjectTab, SearchTab } from '../tabs'
import { tabWidth, tabsRowWidth } from '../lib/tabWidth'
import { installFakeBindings } from '../test/fakeBindings'
import { eventBus, resetBackendForTests } from '../bindings'

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackendForTests()
})

function storeWith(count: number) {
  const tabs = useTabsStore()
  for (let i = 0; i < count; i++) tabs.addChatTab()
  return tabs
}

describe('tabs', () => {
  it('a tab id has 21 characters of the URL-safe alphabet', () => {
    const ids = new Set(Array.from({ length: 50 }, () => new BaseTab().id))
    expect(ids.size).toBe(50)
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/)
  })

  it.each([
    ['base', () => new BaseTab(), 'Net Tab', 'none'],
    ['chat', () => new ChatTab(''), 'New Tab', 'chat'],
    ['new project', () => new ProjectTab(true), 'New Project', 'project'],
    ['named project', () => new ProjectTab(false, { id: 'p', name: 'Alpha' }), 'Alpha', 'project'],
    ['unnamed project', () => new ProjectTab(false, { id: 'p' }), 'Project Chat', 'project'],
    ['new corpus', () => new CorpusTab(true), 'New Corpus', 'corpus'],
    ['unnamed corpus', () => new CorpusTab(false, { id: 'c' }), 'Corpus', 'corpus'],
    ['new agent', () => new AgentTab(true), 'New Agent', 'agent'],
    ['unknown agent', () => new AgentTab(false, 'nope'), 'Agent', 'agent'],
    ['short search', () => new SearchTab('cats'), 'Search: cats', 'search'],
    ['20-character search', () => new SearchTab('a'.repeat(20)), `Search: ${'a'.repeat(20)}`, 'search'],
    ['25-character search', () => new SearchTab('abcdefghijklmnopqrstuvwxy'), 'Search: abcdefghijklmnopqrst...', 'search'],
  ])('%s tab: title and kind', (_name, make, title, kind) => {
    const tab = make()
    expect(tab.title).toBe(title)
    expect(tab.getType()).toBe(kind)
  })

  it('an agent tab is titled by the agent store', () => {
    useAgentStore().agents = [{ id: 'a1', name: 'Reviewer' } as never]
    expect(new AgentTab(false, 'a1').title).toBe('Reviewer')
  })

  it('a chat tab made with an empty project id belongs to "default"; its record defaults hold', () => {
    expect(new ChatTab('').projectID).toBe('default')
    const corpus = new CorpusTab(false, { id: 'c', name: 'n', description: undefined })
    expect(corpus.corpus.description).toBe('')
    expect(corpus.corpus.embedding_model).toBe('voyage-3')
    expect(corpus.corpus.documents).toEqual({ folders: [], files: [], urls: [] })
    const agent = new AgentTab(true)
    expect(agent.formData.promptTemplate).toBe('# {{name}}\n\n{{description}}\n\n')
    expect(agent.activeSubtab).toBe('run')
    const project = new ProjectTab(true)
    expect(project.activeSubtab).toBe('chats')
    expect(project.addChat().title).toBe('New Chat')
  })
})

describe('tabs store', () => {
  // [tab count, active index before, index removed, active index after (-1: none)]
  it.each([
    [3, 1, 1, 1],
    [3, 2, 2, 1],
    [3, 0, 0, 0],
    [3, 0, 2, 0],
    [3, 2, 0, 1],
    [1, 0, 0, -1],
  ])('with %i tabs, active %i, removing %i activates %i', (count, active, removed, after) => {
    const tabs = storeWith(count)
    const ids = tabs.tabs.map((t) => t.id)
    tabs.setActiveTab(ids[active])
    tabs.removeTab(ids[removed])
    const rest = ids.filter((_, i) => i !== removed)
    expect(tabs.activeTabId).toBe(after < 0 ? null : rest[after])
    expect(tabs.currentTab?.id ?? null).toBe(after < 0 ? null : rest[after])
    expect(tabs.tabs.filter((t) => t.active).length).toBe(after < 0 ? 0 : 1)
  })

  it.each([
    ['next from the last', 'switchToNextTab', 2, 0],
    ['next from the middle', 'switchToNextTab', 1, 2],
    ['previous from the first', 'switchToPreviousTab', 0, 2],
    ['previous from the middle', 'switchToPreviousTab', 1, 0],
  ] as const)('%s', (_n, action, from, to) => {
    const tabs = storeWith(3)
    tabs.setActiveTab(tabs.tabs[from].id)
    tabs[action]()
    expect(tabs.getActiveTabIndex()).toBe(to)
  })

  it('switching with no active tab starts at the first or the last; with no tabs nothing happens', () => {
    const tabs = storeWith(3)
    tabs.activeTabId = null
    tabs.switchToNextTab()
    expect(tabs.getActiveTabIndex()).toBe(0)
    tabs.activeTabId = null
    tabs.switchToPreviousTab()
    expect(tabs.getActiveTabIndex()).toBe(2)
    const empty = useTabsStore()
    empty.tabs = []
    empty.activeTabId = null
    empty.switchToNextTab()
    expect(empty.activeTabId).toBeNull()
  })

  it('switchToTabByIndex ignores positions without a tab', () => {
    const tabs = storeWith(3)
    tabs.switchToTabByIndex(0)
    tabs.switchToTabByIndex(3)
    tabs.switchToTabByIndex(-1)
    expect(tabs.getActiveTabIndex()).toBe(0)
  })

  it('settings and tool-server tabs are opened once; search tabs every time', () => {
    const tabs = storeWith(1)
    tabs.addSettingsTab()
    tabs.addChatTab()
    tabs.showSettingsTab()
    tabs.addMCPSettingsTab()
    tabs.addMCPSettingsTab()
    tabs.addSearchTab('q')
    tabs.addSearchTab('q')
    const kinds = tabs.tabs.map((t) => t.getType())
    expect(kinds).toEqual(['chat', 'settings', 'chat', 'mcp_settings', 'search', 'search'])
    tabs.showSettingsTab()
    expect(tabs.currentTab?.getType()).toBe('settings')
    tabs.showSearchTab()
    expect(tabs.getActiveTabIndex()).toBe(4)
  })

  it('existing project, corpus and agent tabs are reused by id', () => {
    const tabs = storeWith(1)
    tabs.addExistingProjectTab({ id: 'p1', name: 'One' })
    tabs.addExistingCorpusTab({ id: 'c1', name: 'C', description: 'd', created_at: 'x', updated_at: 'y' })
    tabs.addExistingAgentTab('a1')
    tabs.setActiveTab(tabs.tabs[0].id)
    tabs.addExistingProjectTab({ id: 'p1', name: 'One' })
    expect(tabs.getActiveTabIndex()).toBe(1)
    tabs.addExistingCorpusTab({ id: 'c1' })
    expect(tabs.getActiveTabIndex()).toBe(2)
    tabs.addExistingAgentTab('a1')
    expect(tabs.getActiveTabIndex()).toBe(3)
    tabs.addExistingProjectTab({ id: 'p2', name: 'Two' })
    expect(tabs.tabs).toHaveLength(5)
  })

  it('replace actions put the new tab in place of the old one', () => {
    const tabs = storeWith(3)
    const [a, b] = tabs.tabs.map((t) => t.id)
    tabs.replaceWithProjectTab(b, { id: 'p1', name: 'P' })
    expect(tabs.tabs[1].getType()).toBe('project')
    expect(tabs.getActiveTabIndex()).toBe(1)
    tabs.replaceWithProjectTab('missing', { id: 'p2' })
    expect(tabs.tabs).toHaveLength(3)
    const id = tabs.replaceWithChatTab(a, 'p9')
    expect(tabs.tabs[0].id).toBe(id)
    expect((tabs.tabs[0] as ChatTab).projectID).toBe('p9')
    tabs.replaceWithMCPWizardTab()
    expect(tabs.tabs[0].getType()).toBe('mcp_wizard')
    expect(tabs.tabs).toHaveLength(3)
  })

  it('replaceWithMCPWizardTab without an open tab opens the form in a tab of its own', () => {
    const tabs = useTabsStore()
    tabs.replaceWithMCPWizardTab()
    expect(tabs.tabs).toHaveLength(1)
    expect(tabs.tabs[0].getType()).toBe('mcp_wizard')
    expect(tabs.getActiveTab()?.id).toBe(tabs.tabs[0].id)
  })

  it('getChatTab finds only chat tabs', () => {
    const tabs = storeWith(1)
    tabs.addSettingsTab()
    expect(tabs.getChatTab(tabs.tabs[0].id)).toBeInstanceOf(ChatTab)
    expect(tabs.getChatTab(tabs.tabs[1].id)).toBeNull()
    expect(tabs.findTabIndex('nope')).toBe(-1)
  })

  it('addExistingChatTab loads the conversation in place of the active tab', async () => {
    const fake = installFakeBindings({
      'ProjectsService.ListProjects': [{ id: 'p1', name: 'P', description: '', created_at: '2025-01-01T00:00:00Z' }],
      'ConversationsService.LoadConversation': { id: 'c1', title: 'Loaded', project_id: 'p1', message_history: [] },
    })
    try {
      const tabs = storeWith(2)
      tabs.setActiveTab(tabs.tabs[0].id)
      const tab = await tabs.addExistingChatTab('c1', 'p1')
      expect(tabs.tabs).toHaveLength(2)
      expect(tabs.tabs[0].title).toBe('Loaded')
      expect(tab.conversationID).toBe('c1')
      expect(tabs.currentTab?.id).toBe(tab.id)
      await tabs.addNewChatTab('c1', '')
      expect(tabs.tabs).toHaveLength(3)
      expect(fake.callsOf('ConversationsService.LoadConversation')).toEqual([['c1', 'p1'], ['c1', 'default']])
    } finally {
      fake.uninstall()
    }
  })

  it('a chat tab that goes while its turn runs stops that turn, by close or by replace', () => {
    const fake = installFakeBindings({ 'ConversationsService.StopConversationStream': null })
    try {
      const tabs = storeWith(3)
      const [running, idle, replaced] = tabs.tabs as ChatTab[]
      running.conversationID = 'c-run'
      running.inProgress = true
      idle.conversationID = 'c-idle'
      replaced.conversationID = 'c-replaced'
      replaced.inProgress = true
      tabs.removeTab(running.id)
      tabs.closeTab(idle.id)
      tabs.replaceWithChatTab(replaced.id, 'default')
      expect(fake.callsOf('ConversationsService.StopConversationStream')).toEqual([['c-run'], ['c-replaced']])
    } finally {
      fake.uninstall()
    }
  })

  it('a chat tab that goes, by close or by replace, no longer listens to the page\'s events', () => {
    const tabs = storeWith(3)
    const [closed, replaced, open] = tabs.tabs as ChatTab[]
    for (const [i, tab] of [closed, replaced, open].entries()) tab.conversationID = `c${i}`
    tabs.removeTab(closed.id)
    tabs.replaceWithChatTab(replaced.id, 'default')
    for (const id of ['c0', 'c1', 'c2']) eventBus.emit('conversation:moved', { id, toProjectID: 'elsewhere' })
    expect([closed.projectID, replaced.projectID, open.projectID]).toEqual(['default', 'default', 'elsewhere'])
    expect([closed.unsubscribeConversationMove, replaced.unsubscribeConversationMove]).toEqual([null, null])
  })

  it('a failed load is logged and passed on', async () => {
    const fake = installFakeBindings({
      'ProjectsService.ListProjects': [],
      'ConversationsService.LoadConversation': () => {
        throw 'conversation not found'
      },
    })
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    try {
      const tabs = storeWith(1)
      await expect(tabs.addNewChatTab('c9', 'p1')).rejects.toBe('conversation not found')
      expect(errors.mock.calls.some((c) => c[0] === 'Failed to load conversation:')).toBe(true)
      expect(tabs.tabs).toHaveLength(1)
    } finally {
      fake.uninstall()
      errors.mockRestore()
    }
  })
})

describe('tab width', () => {
  it.each([
    [1400, false, 4, 200],
    [1400, false, 5, 192],
    [1400, false, 8, 120],
    [1400, false, 9, 120],
    [1400, true, 3, 200],
    [1400, true, 4, 171],
    [1400, true, 6, 120],
    [800, false, 1, 200],
    [800, false, 3, 120],
  ])('window %i px, secondary sidebar open %s, %i tabs: %i px', (inner, open, count, width) => {
    expect(tabWidth(tabsRowWidth(inner, open), count)).toBe(width)
  })

  it('is 200 px before measuring or without tabs', () => {
    expect(tabWidth(null, 3)).toBe(200)
    expect(tabWidth(1344, 0)).toBe(200)
  })
})
