import { defineStore } from 'pinia'
import {
  AgentTab,
  BaseTab,
  ChatTab,
  CorpusTab,
  McpSettingsTab,
  McpWizardTab,
  ProjectTab,
  SearchTab,
  SettingsTab,
  type CorpusRecord,
  type ProjectRecord,
} from '../tabs'

// A chat tab that goes while its turn runs stops the turn, as its stop
// button would: nobody is left to read the answer, and a paid model would go
// on generating. Its listener of moved conversations goes with it: left on the
// page's events, it held the tab and its whole conversation.
function leave(tab: BaseTab | undefined): void {
  if (!(tab instanceof ChatTab)) return
  if (tab.inProgress) void tab.stopStreaming()
  tab.cleanupConversationMoveListener()
}

export const useTabsStore = defineStore('tabs', {
  state: () => ({
    tabs: [] as BaseTab[],
    activeTabId: null as string | null,
  }),

  getters: {
    currentTab(state): BaseTab | null {
      return state.tabs.find((t) => t.id === state.activeTabId) ?? null
    },
  },

  actions: {
    // Appends a tab and makes it the active one.
    append<T extends BaseTab>(tab: T): T {
      this.tabs.push(tab)
      this.setActiveTab(tab.id)
      return this.tabs[this.tabs.length - 1] as T
    },

    // Puts a tab in the place of another; false when no tab has that id.
    replaceAt(tabId: string, tab: BaseTab): boolean {
      const index = this.findTabIndex(tabId)
      if (index < 0) return false
      leave(this.tabs[index])
      this.tabs.splice(index, 1, tab)
      this.setActiveTab(tab.id)
      return true
    },

    activateFirst(match: (t: BaseTab) => boolean): boolean {
      const tab = this.tabs.find(match)
      if (!tab) return false
      this.setActiveTab(tab.id)
      return true
    },

    addChatTab(): void {
      this.append(new ChatTab('default'))
    },

    createNewChatTab(): void {
      this.addChatTab()
    },

    addProjectChatTab(projectId: string): string {
      return this.append(new ChatTab(projectId)).id
    },

    replaceWithChatTab(tabId: string, projectId: string): string {
      const tab = new ChatTab(projectId)
      if (!this.replaceAt(tabId, tab)) this.append(tab)
      return tab.id
    },

    async addNewChatTab(conversationId: string, projectId: string): Promise<ChatTab> {
      try {
        const tab = await ChatTab.createFromExisting(conversationId, projectId)
        return this.append(tab)
      } catch (err) {
        console.error('Failed to load conversation:', err)
        throw err
      }
    },

    async addExistingChatTab(conversationId: string, projectId: string): Promise<ChatTab> {
      try {
        const tab = await ChatTab.createFromExisting(conversationId, projectId)
        const active = this.getActiveTab()
        if (active && this.replaceAt(active.id, tab)) return tab
        return this.append(tab)
      } catch (err) {
        console.error('Failed to load conversation:', err)
        throw err
      }
    },

    addProjectTab(): void {
      this.append(new ProjectTab(true))
    },

    addExistingProjectTab(project: Partial<ProjectRecord> & { id: string }): void {
      if (this.activateFirst((t) => t instanceof ProjectTab && t.project.id === project.id)) return
      this.append(new ProjectTab(false, project))
    },

    replaceWithProjectTab(tabId: string, project: Partial<ProjectRecord>): void {
      this.replaceAt(tabId, new ProjectTab(false, project))
    },

    addCorpusTab(): void {
      this.append(new CorpusTab(true))
    },

    addExistingCorpusTab(corpus: Partial<CorpusRecord> & { id: string }): void {
      if (this.activateFirst((t) => t instanceof CorpusTab && t.corpus.id === corpus.id)) return
      const { id, name, description, created_at, updated_at } = corpus
      this.append(new CorpusTab(false, { id, name, description, created_at, updated_at }))
    },

    replaceWithCorpusTab(tabId: string, corpus: Partial<CorpusRecord>): void {
      this.replaceAt(tabId, new CorpusTab(false, corpus))
    },

    addAgentTab(): void {
      this.append(new AgentTab(true))
    },

    addExistingAgentTab(agentId: string): void {
      if (this.activateFirst((t) => t instanceof AgentTab && !t.isCreatingNew && t.agentId === agentId)) return
      this.append(new AgentTab(false, agentId))
    },

    replaceWithAgentTab(tabId: string, agent: { id: string }): void {
      this.replaceAt(tabId, new AgentTab(false, agent.id))
    },

    addMCPSettingsTab(): void {
      if (this.activateFirst((t) => t instanceof McpSettingsTab)) return
      this.append(new McpSettingsTab())
    },

    replaceWithMCPWizardTab(): void {
      // With no tab open there is nothing to replace: the form opens in a tab of its own.
      const active = this.getActiveTab()
      if (active) this.replaceAt(active.id, new McpWizardTab())
      else this.append(new McpWizardTab())
    },

    addSettingsTab(): void {
      if (this.activateFirst((t) => t instanceof SettingsTab)) return
      this.append(new SettingsTab())
    },

    showSettingsTab(): void {
      this.addSettingsTab()
    },

    addSearchTab(query: string, projectId = ''): void {
      this.append(new SearchTab(query, projectId))
    },

    showSearchTab(): void {
      if (this.activateFirst((t) => t instanceof SearchTab)) return
      this.append(new SearchTab('', ''))
    },

    removeTab(tabId: string): void {
      const index = this.findTabIndex(tabId)
      if (index < 0) return
      const wasActive = this.activeTabId === tabId
      leave(this.tabs[index])
      this.tabs.splice(index, 1)
      if (!wasActive) return
      if (this.tabs.length === 0) {
        this.activeTabId = null
        return
      }
      this.setActiveTab(this.tabs[Math.min(index, this.tabs.length - 1)].id)
    },

    closeTab(tabId: string): void {
      this.removeTab(tabId)
    },

    setActiveTab(tabId: string): void {
      for (const tab of this.tabs) tab.active = tab.id === tabId
      this.activeTabId = tabId
    },

    switchToNextTab(): void {
      if (this.tabs.length === 0) return
      const index = this.getActiveTabIndex()
      this.setActiveTab(this.tabs[index < 0 ? 0 : (index + 1) % this.tabs.length].id)
    },

    switchToPreviousTab(): void {
      if (this.tabs.length === 0) return
      const index = this.getActiveTabIndex()
      const n = this.tabs.length
      this.setActiveTab(this.tabs[index < 0 ? n - 1 : (index - 1 + n) % n].id)
    },

    switchToTabByIndex(index: number): void {
      const tab = this.tabs[index]
      if (index >= 0 && tab) this.setActiveTab(tab.id)
    },

    findTabIndex(tabId: string): number {
      return this.tabs.findIndex((t) => t.id === tabId)
    },

    getChatTab(tabId: string): ChatTab | null {
      const tab = this.tabs.find((t) => t.id === tabId)
      return tab instanceof ChatTab ? tab : null
    },

    getActiveTab(): BaseTab | null {
      return this.currentTab
    },

    getActiveTabIndex(): number {
      return this.activeTabId === null ? -1 : this.findTabIndex(this.activeTabId)
    },
  },
})
