import { defineStore } from 'pinia'
import { getBackend } from '../bindings'
import type { corpus } from '../bindings/models'

export interface CorpusListItem {
  id: string
  name: string
  description: string
  created_at?: string
  updated_at?: string
  document_count?: number
}

export const useCorpusStore = defineStore('corpus', {
  state: () => ({
    corpusList: [] as CorpusListItem[],
    loadingCorpusList: false,
    currentCorpus: null as corpus.Corpus | null,
    loadingCorpus: false,
  }),
  getters: {
    getCorpusById: (state) => (id: string) => state.corpusList.find((c) => c.id === id),
  },
  actions: {
    async fetchCorpusList(): Promise<void> {
      this.loadingCorpusList = true
      try {
        this.corpusList = ((await getBackend().ListCorpus()) ?? []) as CorpusListItem[]
      } catch (err) {
        this.corpusList = []
        console.error('Failed to fetch corpus list:', err)
        throw err
      } finally {
        this.loadingCorpusList = false
      }
    },
    async createCorpus(name: string, description: string): Promise<corpus.Corpus> {
      const created = await getBackend().CreateCorpus({ name, description } as corpus.CreateCorpusData)
      this.corpusList.push({
        id: created.id,
        name: created.name,
        description: created.description,
        created_at: created.created_at,
        updated_at: created.updated_at,
        document_count: 0,
      })
      return created
    },
    async getCorpus(id: string): Promise<corpus.Corpus> {
      this.loadingCorpus = true
      try {
        this.currentCorpus = await getBackend().GetCorpus(id)
        return this.currentCorpus
      } finally {
        this.loadingCorpus = false
      }
    },
    async updateCorpus(id: string, data: Partial<corpus.UpdateCorpusData>): Promise<corpus.Corpus> {
      const updated = await getBackend().UpdateCorpus(id, data as corpus.UpdateCorpusData)
      const entry = this.corpusList.find((c) => c.id === id)
      if (entry) {
        entry.name = updated.name
        entry.description = updated.description
        entry.updated_at = updated.updated_at
      }
      if (this.currentCorpus?.id === id) this.currentCorpus = updated
      return updated
    },
    async deleteCorpus(id: string): Promise<void> {
      await getBackend().DeleteCorpus(id)
      this.corpusList = this.corpusList.filter((c) => c.id !== id)
      if (this.currentCorpus?.id === id) this.currentCorpus = null
    },
    clearCurrentCorpus(): void {
      this.currentCorpus = null
    },
  },
})
