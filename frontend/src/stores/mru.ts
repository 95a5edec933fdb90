import { defineStore } from 'pinia'
import { eventBus, getBackend, type PageMRUEntry } from '../bindings'
import { parseTime } from '../lib/time'

export interface ConversationPayload {
  id: string
  title: string
  projectID: string
  lastUpdated: string | Date
}

export interface ConversationMovedPayload {
  id: string
  title: string
  fromProjectID: string
  toProjectID: string
  lastUpdated: string | Date
}

// Newest first; entries with equal times keep their order (Array.prototype.sort is stable).
function sortNewestFirst(items: PageMRUEntry[]): PageMRUEntry[] {
  return [...items].sort((a, b) => b.LastUpdated.getTime() - a.LastUpdated.getTime())
}

// The recently used conversations of every project, kept current from page events and paged.
export const useMRUStore = defineStore('mru', {
  state: () => ({
    allMRUItems: [] as PageMRUEntry[],
    currentPage: 1,
    itemsPerPage: 20,
    currentProjectID: '',
    isLoading: false,
    error: null as string | null,
    isFullyLoaded: false,
    eventCleanupFunctions: [] as (() => void)[],
  }),

  getters: {
    filteredItems(state): PageMRUEntry[] {
      return state.currentProjectID ? state.allMRUItems.filter((e) => e.ProjectID === state.currentProjectID) : state.allMRUItems
    },
    totalItems(): number {
      return this.filteredItems.length
    },
    totalPages(): number {
      return Math.ceil(this.totalItems / this.itemsPerPage)
    },
    paginatedItems(): PageMRUEntry[] {
      const start = (this.currentPage - 1) * this.itemsPerPage
      return this.filteredItems.slice(start, start + this.itemsPerPage)
    },
    hasNextPage(): boolean {
      return this.currentPage < this.totalPages
    },
    hasPrevPage(): boolean {
      return this.currentPage > 1
    },
  },

  actions: {
    setProjectFilter(projectID: string): void {
      this.currentProjectID = projectID
      this.currentPage = 1
    },
    setItemsPerPage(count: number): void {
      this.itemsPerPage = count
      this.currentPage = 1
    },
    goToPage(page: number): void {
      if (page >= 1 && page <= this.totalPages) this.currentPage = page
    },
    nextPage(): void {
      if (this.hasNextPage) this.currentPage++
    },
    prevPage(): void {
      if (this.hasPrevPage) this.currentPage--
    },

    addOrUpdateConversation(payload: ConversationPayload): void {
      const entry: PageMRUEntry = {
        ID: payload.id,
        Title: payload.title,
        ProjectID: payload.projectID,
        LastUpdated: parseTime(payload.lastUpdated),
      }
      const index = this.allMRUItems.findIndex((e) => e.ID === payload.id)
      const items = [...this.allMRUItems]
      if (index >= 0) items[index] = entry
      else items.unshift(entry)
      this.allMRUItems = sortNewestFirst(items)
    },

    removeConversation(id: string): void {
      this.allMRUItems = this.allMRUItems.filter((e) => e.ID !== id)
      if (this.paginatedItems.length === 0 && this.currentPage > 1) this.currentPage--
    },

    handleConversationMoved(payload: ConversationMovedPayload): void {
      const index = this.allMRUItems.findIndex((e) => e.ID === payload.id)
      if (index < 0) {
        this.addOrUpdateConversation({ id: payload.id, title: payload.title, projectID: payload.toProjectID, lastUpdated: payload.lastUpdated })
        return
      }
      const items = [...this.allMRUItems]
      items[index] = { ...items[index], ProjectID: payload.toProjectID, LastUpdated: parseTime(payload.lastUpdated) }
      this.allMRUItems = sortNewestFirst(items)
    },

    initializeEventListeners(): void {
      this.cleanupEventListeners()
      this.eventCleanupFunctions = [
        eventBus.on('conversation:created', (v) => this.addOrUpdateConversation(v as ConversationPayload)),
        eventBus.on('conversation:title_updated', (v) => this.addOrUpdateConversation(v as ConversationPayload)),
        eventBus.on('conversation:moved', (v) => this.handleConversationMoved(v as ConversationMovedPayload)),
        eventBus.on('conversation:deleted', (v) => this.removeConversation((v as { id: string }).id)),
      ]
    },
    cleanupEventListeners(): void {
      for (const off of this.eventCleanupFunctions) off()
      this.eventCleanupFunctions = []
    },

    async loadMRUItems(force = false): Promise<void> {
      if (this.isFullyLoaded && !force) return
      this.isLoading = true
      this.error = null
      try {
        this.allMRUItems = sortNewestFirst(await getBackend().LoadMRU(''))
        this.isFullyLoaded = true
        this.initializeEventListeners()
      } catch (err) {
        console.error('Failed to load recent conversations:', err)
        this.error = 'Failed to load recent conversations'
      } finally {
        this.isLoading = false
      }
    },

    async deleteConversation(id: string): Promise<void> {
      const project = this.currentProjectID || (this.allMRUItems.find((e) => e.ID === id)?.ProjectID ?? '')
      try {
        await getBackend().DeleteConversation(id, project)
        this.removeConversation(id)
      } catch (err) {
        console.error('Failed to delete conversation:', err)
        throw err
      }
    },

    async moveConversation(id: string, targetProjectID: string): Promise<void> {
      const entry = this.allMRUItems.find((e) => e.ID === id)
      if (!entry) throw new Error('Conversation not found in MRU list')
      if (entry.ProjectID === targetProjectID) return
      try {
        await getBackend().MoveConversationToProject(id, entry.ProjectID, targetProjectID)
        eventBus.emit('conversation:moved', {
          id,
          title: entry.Title,
          fromProjectID: entry.ProjectID,
          toProjectID: targetProjectID,
          lastUpdated: new Date().toISOString(),
        })
      } catch (err) {
        console.error('Failed to move conversation:', err)
        throw err
      }
    },
  },
})
