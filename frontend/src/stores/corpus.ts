import { defineStore } from 'pinia'
import { getBackend } from '../bindings'

export interface CorpusListItem {
  id: string
  name: string
  description: string
  created_at?: string
  updated_at?: string
}

// The corpus list as the frame needs it; the corpus screens add their own actions.
export const useCorpusStore = defineStore('corpus', {
  state: () => ({
    corpusList: [] as CorpusListItem[],
    loadingCorpusList: false,
  }),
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
  },
})
