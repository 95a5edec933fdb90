import { defineStore } from 'pinia'
import { eventBus, getBackend, type PageAgent } from '../bindings'

// The agent list as the frame needs it; the agent screens add their own actions.
export const useAgentStore = defineStore('agent', {
  state: () => ({
    agents: [] as PageAgent[],
    loadingAgents: false,
    unsubscribers: [] as (() => void)[],
  }),
  actions: {
    async fetchAgents(): Promise<void> {
      this.loadingAgents = true
      try {
        this.agents = await getBackend().ListAgents()
      } catch (err) {
        console.error('Failed to fetch agents:', err)
        throw err
      } finally {
        this.loadingAgents = false
      }
    },
    initializeEventListeners(): void {
      this.cleanupEventListeners()
      this.unsubscribers.push(
        eventBus.on('agent:created', () => {
          this.fetchAgents().catch(() => {})
        }),
      )
    },
    cleanupEventListeners(): void {
      for (const off of this.unsubscribers) off()
      this.unsubscribers = []
    },
  },
})
