import { defineStore } from 'pinia'
import { getBackend } from '../bindings'
import type { EmbeddingModel, ReindexState } from '../bindings/models/search'
import { errorText } from '../lib/errorText'

export const reindexPollMs = 1000

// Embedding models, the current one, and the background reindex with its poll.
export const useSearchStore = defineStore('search', {
  state: () => ({
    availableModels: [] as EmbeddingModel[],
    currentModel: null as EmbeddingModel | null,
    isLoadingModels: false,
    isChangingModel: false,
    reindexState: null as ReindexState | null,
    isPollingReindexState: false,
    error: null as string | null,
    // The pending poll; one loop at most.
    pollTimer: null as ReturnType<typeof setTimeout> | null,
  }),
  getters: {
    apiModels: (s) => s.availableModels.filter((m) => m.type === 'api'),
    localModels: (s) => s.availableModels.filter((m) => m.type === 'local'),
    isReindexing: (s) => s.reindexState?.status === 'running',
    isReindexPaused: (s) => s.reindexState?.status === 'paused',
    reindexProgress: (s) => {
      const st = s.reindexState
      if (!st || !st.total_conversations) return 0
      return Math.round((st.processed_count / st.total_conversations) * 100)
    },
  },
  actions: {
    async loadEmbeddingModels(): Promise<void> {
      this.isLoadingModels = true
      try {
        const backend = getBackend()
        // Without search set up there is no current model; the list still comes.
        const [models, current] = await Promise.all([
          backend.GetAvailableEmbeddingModels(),
          backend.GetCurrentEmbeddingModel().catch(() => null),
        ])
        this.availableModels = models
        this.currentModel = current
      } catch (err) {
        console.error('Failed to load embedding models:', err)
        this.error = errorText(err, 'Failed to load models')
      } finally {
        this.isLoadingModels = false
      }
    },
    async changeEmbeddingModel(modelId: string): Promise<void> {
      this.isChangingModel = true
      try {
        await getBackend().ChangeEmbeddingModel(modelId)
        this.currentModel = await getBackend().GetCurrentEmbeddingModel()
      } catch (err) {
        console.error('Failed to change embedding model:', err)
        this.error = errorText(err, 'Failed to change model')
        throw err
      } finally {
        this.isChangingModel = false
      }
    },
    async startOrResumeReindex(): Promise<void> {
      try {
        this.reindexState = await getBackend().StartOrResumeReindex()
        this.startReindexStatePolling()
      } catch (err) {
        console.error('Failed to start/resume reindex:', err)
        this.error = errorText(err, 'Failed to start reindex')
        throw err
      }
    },
    async pauseReindex(): Promise<void> {
      try {
        await getBackend().PauseReindex()
        await this.updateReindexState()
      } catch (err) {
        console.error('Failed to pause reindex:', err)
        this.error = errorText(err, 'Failed to pause reindex')
        throw err
      }
    },
    async cancelReindex(): Promise<void> {
      try {
        await getBackend().CancelReindex()
        this.reindexState = null
        this.stopReindexStatePolling()
      } catch (err) {
        console.error('Failed to cancel reindex:', err)
        this.error = errorText(err, 'Failed to cancel reindex')
        throw err
      }
    },
    async clearCompletedReindex(): Promise<void> {
      try {
        await getBackend().ClearCompletedReindex()
        this.reindexState = null
        this.stopReindexStatePolling()
      } catch (err) {
        console.error('Failed to clear completed reindex:', err)
        this.error = errorText(err, 'Failed to clear reindex')
        throw err
      }
    },
    async updateReindexState(): Promise<void> {
      try {
        const state = await getBackend().GetReindexState()
        this.reindexState = state
        if (!state || state.status === 'completed' || state.status === 'failed') this.stopReindexStatePolling()
      } catch (err) {
        // The last state stays and the poll goes on.
        console.error('Failed to get reindex state:', err)
      }
    },
    startReindexStatePolling(): void {
      this.stopReindexStatePolling()
      this.isPollingReindexState = true
      const tick = async (): Promise<void> => {
        this.pollTimer = null
        await this.updateReindexState()
        const status = this.reindexState?.status
        if (this.isPollingReindexState && (status === 'running' || status === 'paused')) {
          this.pollTimer = setTimeout(() => void tick(), reindexPollMs)
        } else {
          this.isPollingReindexState = false
        }
      }
      void tick()
    },
    stopReindexStatePolling(): void {
      this.isPollingReindexState = false
      if (this.pollTimer) clearTimeout(this.pollTimer)
      this.pollTimer = null
    },
    async loadReindexState(): Promise<void> {
      try {
        this.reindexState = await getBackend().GetReindexState()
        if (this.reindexState?.status === 'running') this.startReindexStatePolling()
      } catch (err) {
        console.error('Failed to load initial reindex state:', err)
      }
    },
  },
})
