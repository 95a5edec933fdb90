import { defineStore } from 'pinia'
import { eventBus, getBackend, type ContextFolderInput, type PageProject } from '../bindings'
import type { ContextFolder, InstructionItem, MemoryItem } from '../bindings/models/context'
import { errorText } from '../lib/errorText'
import { useMRUStore } from './mru'

type ItemKind = 'memory' | 'instruction'
type ContentItem = MemoryItem | InstructionItem

const listKey = { memory: 'projectMemories', instruction: 'projectInstructions' } as const
const loadingKey = { memory: 'loadingMemories', instruction: 'loadingInstructions' } as const

// The page's copy of the projects and of each project's context. Changes show at once and are
// undone when the back end refuses them.
export const useProjectStore = defineStore('project', {
  state: () => ({
    projects: [] as PageProject[],
    isLoading: false,
    error: null as string | null,
    projectMemories: {} as Record<string, MemoryItem[]>,
    projectInstructions: {} as Record<string, InstructionItem[]>,
    projectContextFolders: {} as Record<string, ContextFolder[]>,
    loadingMemories: {} as Record<string, boolean>,
    loadingInstructions: {} as Record<string, boolean>,
    loadingContextFolders: {} as Record<string, boolean>,
    unsubscribers: [] as (() => void)[],
  }),

  getters: {
    getProjectMemories: (state) => (id: string) => state.projectMemories[id] ?? [],
    getProjectInstructions: (state) => (id: string) => state.projectInstructions[id] ?? [],
    getProjectContextFolders: (state) => (id: string) => state.projectContextFolders[id] ?? [],
    isLoadingMemories: (state) => (id: string) => state.loadingMemories[id] ?? false,
    isLoadingInstructions: (state) => (id: string) => state.loadingInstructions[id] ?? false,
    isLoadingContextFolders: (state) => (id: string) => state.loadingContextFolders[id] ?? false,
    getContextFolderTotalTokens: (state) => (id: string) =>
      (state.projectContextFolders[id] ?? []).filter((f) => !f.is_hidden).reduce((sum, f) => sum + (f.estimated_tokens ?? 0), 0),
  },

  actions: {
    // Runs one project operation with the loading flag on; failures are kept and passed on.
    async projectAction<T>(fallback: string, run: () => Promise<T>): Promise<T> {
      this.isLoading = true
      try {
        const result = await run()
        this.error = null
        return result
      } catch (err) {
        console.error(`${fallback}:`, err)
        this.error = errorText(err, fallback)
        throw err
      } finally {
        this.isLoading = false
      }
    },

    fetchProjects(): Promise<void> {
      return this.projectAction('Failed to fetch projects', async () => {
        this.projects = await getBackend().ListProjects()
      })
    },

    createProject(name: string, description: string): Promise<PageProject> {
      return this.projectAction('Failed to create project', async () => {
        const project = await getBackend().CreateProject({ name, description })
        this.projects.push(project)
        return project
      })
    },

    async updateProject(id: string, data: { name: string; description: string }): Promise<PageProject | undefined> {
      if (!id) return undefined
      return this.projectAction('Failed to update project', async () => {
        const project = await getBackend().UpdateProject(id, { name: data.name, description: data.description })
        const index = this.projects.findIndex((p) => p.id === id)
        if (index >= 0) this.projects.splice(index, 1, project)
        return project
      })
    },

    async deleteProject(id: string): Promise<void> {
      if (!id) return
      await this.projectAction('Failed to delete project', async () => {
        await getBackend().DeleteProject(id)
        this.projects = this.projects.filter((p) => p.id !== id)
        useMRUStore().removeProjectConversations(id)
      })
    },

    async fetchItems(kind: ItemKind, id: string): Promise<void> {
      if (!id) return
      const loading = this[loadingKey[kind]]
      loading[id] = true
      try {
        const backend = getBackend()
        const items = kind === 'memory' ? await backend.ListMemories(id) : await backend.ListInstructions(id)
        this[listKey[kind]][id] = items
      } catch (err) {
        console.error(`Failed to fetch ${kind === 'memory' ? 'memories' : 'instructions'}:`, err)
      } finally {
        loading[id] = false
      }
    },
    fetchMemories(id: string): Promise<void> {
      return this.fetchItems('memory', id)
    },
    fetchInstructions(id: string): Promise<void> {
      return this.fetchItems('instruction', id)
    },

    async addItem(kind: ItemKind, id: string, content: string): Promise<string | undefined> {
      if (!id) return undefined
      const lists = this[listKey[kind]]
      const tempId = `temp-${Date.now()}`
      lists[id] = [...(lists[id] ?? []), { id: tempId, content } as ContentItem]
      try {
        const backend = getBackend()
        const newId = kind === 'memory' ? await backend.AddMemory(id, content) : await backend.AddInstruction(id, content)
        lists[id] = (lists[id] ?? []).map((item) => (item.id === tempId ? ({ ...item, id: newId } as ContentItem) : item))
        return newId
      } catch (err) {
        console.error(`Failed to add ${kind}:`, err)
        lists[id] = (lists[id] ?? []).filter((item) => !item.id.startsWith('temp-'))
        throw err
      }
    },
    addMemory(id: string, content: string): Promise<string | undefined> {
      return this.addItem('memory', id, content)
    },
    addInstruction(id: string, content: string): Promise<string | undefined> {
      return this.addItem('instruction', id, content)
    },

    async updateItem(kind: ItemKind, id: string, itemId: string, content: string): Promise<void> {
      if (!id || !itemId) return
      const lists = this[listKey[kind]]
      const old = (lists[id] ?? []).find((item) => item.id === itemId)?.content ?? ''
      const put = (text: string) => {
        lists[id] = (lists[id] ?? []).map((item) => (item.id === itemId ? ({ ...item, content: text } as ContentItem) : item))
      }
      put(content)
      try {
        const backend = getBackend()
        if (kind === 'memory') await backend.UpdateMemory(id, itemId, content)
        else await backend.UpdateInstruction(id, itemId, content)
      } catch (err) {
        console.error(`Failed to update ${kind}:`, err)
        if (old) put(old)
        throw err
      }
    },
    updateMemory(id: string, itemId: string, content: string): Promise<void> {
      return this.updateItem('memory', id, itemId, content)
    },
    updateInstruction(id: string, itemId: string, content: string): Promise<void> {
      return this.updateItem('instruction', id, itemId, content)
    },

    async deleteItem(kind: ItemKind, id: string, itemId: string): Promise<void> {
      if (!id || !itemId) return
      const lists = this[listKey[kind]]
      const old = lists[id] ?? []
      lists[id] = old.filter((item) => item.id !== itemId)
      try {
        const backend = getBackend()
        if (kind === 'memory') await backend.DeleteMemory(id, itemId)
        else await backend.DeleteInstruction(id, itemId)
      } catch (err) {
        console.error(`Failed to delete ${kind}:`, err)
        if (old.length > 0) lists[id] = old
        throw err
      }
    },
    deleteMemory(id: string, itemId: string): Promise<void> {
      return this.deleteItem('memory', id, itemId)
    },
    deleteInstruction(id: string, itemId: string): Promise<void> {
      return this.deleteItem('instruction', id, itemId)
    },

    async fetchContextFolders(id: string): Promise<void> {
      if (!id) return
      this.loadingContextFolders[id] = true
      try {
        this.projectContextFolders[id] = await getBackend().ListContextFolders(id)
      } catch (err) {
        console.error('Failed to fetch context folders:', err)
      } finally {
        this.loadingContextFolders[id] = false
      }
    },

    // The folder at an index of a fetched list, or none.
    folderAt(id: string, index: number): ContextFolder | undefined {
      if (!id || index < 0) return undefined
      return this.projectContextFolders[id]?.[index]
    },

    async toggleContextFolderVisibility(id: string, index: number): Promise<void> {
      if (!this.folderAt(id, index)) return
      const hidden = await getBackend().ToggleProjectFolderVisibility(id, index)
      const folder = this.folderAt(id, index)
      if (folder) folder.is_hidden = hidden
    },

    async refreshContextFolderTokens(id: string, index: number): Promise<void> {
      if (!this.folderAt(id, index)) return
      const tokens = await getBackend().RefreshProjectFolderTokens(id, index)
      const folder = this.folderAt(id, index)
      if (folder) {
        folder.estimated_tokens = tokens
        folder.last_token_update = Math.floor(Date.now() / 1000)
      }
    },

    async saveContextFolders(id: string, folders: ContextFolder[]): Promise<void> {
      if (!id) return
      await getBackend().SaveProjectContext(id, { folders: folders as ContextFolderInput[] })
      this.projectContextFolders[id] = folders
    },

    // Shows a changed folder list at once and puts the old one back when saving fails.
    async replaceFolders(id: string, next: ContextFolder[]): Promise<void> {
      const old = this.projectContextFolders[id] ?? []
      this.projectContextFolders[id] = next
      try {
        await this.saveContextFolders(id, next)
      } catch (err) {
        console.error('Failed to save context folders:', err)
        this.projectContextFolders[id] = old
        throw err
      }
    },

    async updateContextFolder(id: string, index: number, folder: ContextFolder): Promise<void> {
      if (!this.folderAt(id, index)) return
      const next = [...this.projectContextFolders[id]]
      next[index] = folder
      await this.replaceFolders(id, next)
    },

    async addContextFolderFromDialog(id: string, folder: ContextFolder): Promise<void> {
      if (!id) return
      await this.replaceFolders(id, [...(this.projectContextFolders[id] ?? []), folder])
    },

    async deleteContextFolder(id: string, index: number): Promise<void> {
      if (!this.folderAt(id, index)) return
      await this.replaceFolders(
        id,
        this.projectContextFolders[id].filter((_, i) => i !== index),
      )
    },

    initializeEventListeners(): void {
      this.cleanupEventListeners()
      this.unsubscribers.push(
        eventBus.on('project:created', () => {
          this.fetchProjects().catch((err) => console.error('Failed to reload projects:', err))
        }),
      )
    },
    cleanupEventListeners(): void {
      for (const off of this.unsubscribers) off()
      this.unsubscribers = []
    },
  },
})

