import { defineStore } from 'pinia'
import { eventBus, getBackend } from '../bindings'
import type { MCPServerDetails, MCPServerDetailsMap } from '../bindings/models/mcp'
import { errorText } from './project'

// Agent changes can add or remove agent tools; the list is read again shortly after.
export const agentEventReloadDelayMs = 500

// The tool-server list as the frame needs it; the tool-server screens add their own actions.
export const useMcpServersStore = defineStore('mcpServers', {
  state: () => ({
    servers: {} as MCPServerDetailsMap,
    selectedServerId: null as string | null,
    isLoading: false,
    error: null as string | null,
    eventUnsubscribers: [] as (() => void)[],
  }),
  getters: {
    selectedServer(state): MCPServerDetails | null {
      return state.selectedServerId ? (state.servers[state.selectedServerId] ?? null) : null
    },
    builtInServers(state): MCPServerDetails[] {
      return Object.values(state.servers).filter((s) => s.info?.type === 'built-in')
    },
  },
  actions: {
    async fetchServers(): Promise<void> {
      this.isLoading = true
      try {
        const servers = (await getBackend().ListMCPServers()) ?? {}
        this.servers = servers
        if (this.selectedServerId && !(this.selectedServerId in servers)) this.selectedServerId = null
        const ids = Object.keys(servers)
        if (!this.selectedServerId && ids.length > 0) this.selectedServerId = ids[0]
        this.error = null
      } catch (err) {
        this.error = errorText(err, 'Failed to fetch MCP servers')
        console.error('Failed to fetch MCP servers:', err)
      } finally {
        this.isLoading = false
      }
    },
    selectServer(serverId: string | null): void {
      this.selectedServerId = serverId
    },
    initializeEventListeners(): void {
      this.cleanupEventListeners()
      for (const name of ['agent:mcp:enabled', 'agent:mcp:disabled', 'agent:mcp:updated', 'agent:deleted']) {
        this.eventUnsubscribers.push(
          eventBus.on(name, () => {
            setTimeout(() => {
              this.fetchServers().catch((err) => console.error('Failed to reload MCP servers:', err))
            }, agentEventReloadDelayMs)
          }),
        )
      }
    },
    cleanupEventListeners(): void {
      for (const off of this.eventUnsubscribers) off()
      this.eventUnsubscribers = []
    },
  },
})
