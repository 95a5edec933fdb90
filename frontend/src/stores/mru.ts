import { computed, ref, toValue, type MaybeRefOrGetter } from 'vue'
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

// Calls `fn` when the person comes back to this window from another one.
function whenWindowReturns(fn: () => void): () => void {
  if (typeof window === 'undefined') return () => {}
  const onVisible = () => {
    if (document.visibilityState === 'visible') fn()
  }
  window.addEventListener('focus', fn)
  document.addEventListener('visibilitychange', onVisible)
  return () => {
    window.removeEventListener('focus', fn)
    document.removeEventListener('visibilitychange', onVisible)
  }
}

let loading: Promise<void> | null = null

// Newest first; entries with equal times keep their order (Array.prototype.sort is stable).
function sortNewestFirst(items: PageMRUEntry[]): PageMRUEntry[] {
  return [...items].sort((a, b) => b.LastUpdated.getTime() - a.LastUpdated.getTime())
}

// The recently used conversations of every project, kept current from page events. Each
// list on screen has its own project filter and page (useMRUView): a project's list and the
// home list are shown at once and must not set each other's filter.
export const useMRUStore = defineStore('mru', {
  state: () => ({
    allMRUItems: [] as PageMRUEntry[],
    itemsPerPage: 20,
    isLoading: false,
    error: null as string | null,
    isFullyLoaded: false,
    eventCleanupFunctions: [] as (() => void)[],
  }),

  actions: {
    setItemsPerPage(count: number): void {
      this.itemsPerPage = count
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
    },

    // A deleted project's conversations went with it (the back end drops their entries too).
    removeProjectConversations(projectID: string): void {
      this.allMRUItems = this.allMRUItems.filter((e) => e.ProjectID !== projectID)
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
        whenWindowReturns(() => void this.reloadQuietly()),
      ]
    },

    // Another window over the same data may have changed the list meanwhile: read it again,
    // keeping what is shown until the answer comes.
    async reloadQuietly(): Promise<void> {
      try {
        this.allMRUItems = sortNewestFirst(await getBackend().LoadMRU(''))
        this.error = null
      } catch (err) {
        console.error('Failed to load recent conversations:', err)
      }
    },
    cleanupEventListeners(): void {
      for (const off of this.eventCleanupFunctions) off()
      this.eventCleanupFunctions = []
    },

    loadMRUItems(force = false): Promise<void> {
      if (this.isFullyLoaded && !force) return Promise.resolve()
      // Lists mounted together share one load.
      if (!force && loading) return loading
      const run = this.readList().finally(() => {
        if (loading === run) loading = null
      })
      loading = run
      return run
    },
    async readList(): Promise<void> {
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
      const project = this.allMRUItems.find((e) => e.ID === id)?.ProjectID ?? ''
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

// One list's view of the store: the entries of `projectID` ("" for every project), paged.
// A page left empty by a removal shows the last page that still has entries.
export function useMRUView(projectID: MaybeRefOrGetter<string>) {
  const store = useMRUStore()
  const requestedPage = ref(1)
  const project = computed(() => toValue(projectID))
  const filteredItems = computed(() =>
    project.value ? store.allMRUItems.filter((e) => e.ProjectID === project.value) : store.allMRUItems,
  )
  const totalItems = computed(() => filteredItems.value.length)
  const totalPages = computed(() => Math.ceil(totalItems.value / store.itemsPerPage))
  const currentPage = computed(() => Math.max(1, Math.min(requestedPage.value, totalPages.value)))
  const paginatedItems = computed(() => {
    const start = (currentPage.value - 1) * store.itemsPerPage
    return filteredItems.value.slice(start, start + store.itemsPerPage)
  })
  const hasNextPage = computed(() => currentPage.value < totalPages.value)
  const hasPrevPage = computed(() => currentPage.value > 1)
  return {
    currentPage,
    totalItems,
    totalPages,
    paginatedItems,
    hasNextPage,
    hasPrevPage,
    goToPage(page: number): void {
      if (page >= 1 && page <= totalPages.value) requestedPage.value = page
    },
    nextPage(): void {
      if (hasNextPage.value) requestedPage.value = currentPage.value + 1
    },
    prevPage(): void {
      if (hasPrevPage.value) requestedPage.value = currentPage.value - 1
    },
    firstPage(): void {
      requestedPage.value = 1
    },
  }
}
