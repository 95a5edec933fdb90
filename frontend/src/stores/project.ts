import { defineStore } from 'pinia'
import { eventBus, getBackend, type PageProject } from '../bindings'

function errorText(err: unknown, fallback: string): string {
  if (typeof err === 'string' && err) return err
  if (err instanceof Error && err.message) return err.message
  return fallback
}

// The project list as the frame needs it; the project screens add their own actions.
export const useProjectStore = defineStore('project', {
  state: () => ({
    projects: [] as PageProject[],
    isLoading: false,
    error: null as string | null,
    unsubscribers: [] as (() => void)[],
  }),
  actions: {
    async fetchProjects(): Promise<void> {
      this.isLoading = true
      try {
        this.projects = await getBackend().ListProjects()
        this.error = null
      } catch (err) {
        this.error = errorText(err, 'Failed to fetch projects')
        throw err
      } finally {
        this.isLoading = false
      }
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

export { errorText }
