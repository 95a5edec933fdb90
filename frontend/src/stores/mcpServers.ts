import { defineStore } from 'pinia'
import { eventBus, getBackend } from '../bindings'
import type { MCPServerConfigDetails, MCPServerDetails, MCPServerDetailsMap } from '../bindings/models/mcp'
import { failureText } from '../lib/errorText'

// Agent changes can add or remove agent tools; the list is read again shortly after.
export const agentEventReloadDelayMs = 500

// The tool servers as the sidebar, "MCP Settings" and "New MCP Server" see them.
export const useMcpServersStore = defineStore('mcpServers', {
  state: () => ({
    servers: {} as MCPServerDetailsMap,
    selectedServerId: null as string | null,
    isLoading: false,
    error: null as string | null,
    eventUnsubscribers: [] as (() => void)[],
    // A quiet reload is running, and another is wanted after it.
    reloading: false,
    reloadAgain: false,
    // Changes made here that the back end has taken; a listing asked for before one of them is
    // read again.
    changes: 0,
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
    // Runs one store operation: isLoading meanwhile, error on failure.
    async track<T>(fallback: string, run: () => Promise<T>, passOn = true): Promise<T | undefined> {
      this.isLoading = true
      try {
        const result = await run()
        this.error = null
        return result
      } catch (err) {
        this.error = failureText(err, fallback)
        if (passOn) throw err
        console.error(`${fallback}:`, err)
        return undefined
      } finally {
        this.isLoading = false
      }
    },

    // The listing as it stands after every change made here: one asked for before a change and
    // answered after it (a server's stop during its uninstall announces one) would bring back
    // what the change undid.
    async listAfterChanges(): Promise<MCPServerDetailsMap> {
      for (;;) {
        const seen = this.changes
        const servers = (await getBackend().ListMCPServers()) ?? {}
        if (seen === this.changes) return servers
      }
    },

    async fetchServers(): Promise<void> {
      await this.track(
        'Failed to fetch MCP servers',
        async () => {
          const servers = await this.listAfterChanges()
          this.servers = servers
          if (this.selectedServerId && !(this.selectedServerId in servers)) this.selectedServerId = null
          const ids = Object.keys(servers)
          if (!this.selectedServerId && ids.length > 0) this.selectedServerId = ids[0]
        },
        false,
      )
    },

    selectServer(serverId: string | null): void {
      this.selectedServerId = serverId
    },

    async updateServerConfig(serverId: string, details: MCPServerConfigDetails): Promise<void> {
      await this.track('Failed to update MCP server configuration', async () => {
        const fresh = await getBackend().UpdateMCPServerConfig(serverId, details)
        this.changes++
        if (fresh) this.servers = { ...this.servers, [serverId]: fresh }
      })
    },

    async updateServerEnvironmentVariable(serverId: string, name: string, value: string, isSecret = false): Promise<void> {
      await this.track(`Failed to update environment variable ${name}`, async () => {
        await getBackend().UpdateMCPServerEnvironmentVariable(serverId, name, value, isSecret)
        this.changes++
        const record = this.servers[serverId]
        if (record?.config) {
          const env = { ...(record.config.envVariables ?? {}) }
          if (value) env[name] = value
          else delete env[name]
          this.servers = { ...this.servers, [serverId]: { ...record, config: { ...record.config, envVariables: env } as MCPServerConfigDetails } }
        }
      })
    },

    async isMCPEnvironmentVariableSecret(serverId: string, name: string): Promise<boolean> {
      try {
        return Boolean(await getBackend().IsMCPEnvironmentVariableSecret(serverId, name))
      } catch (err) {
        console.error('Failed to check environment variable:', err)
        return false
      }
    },

    async createMCPServer(name: string, details: MCPServerConfigDetails): Promise<void> {
      await this.track('Failed to create MCP server', async () => {
        await getBackend().CreateMCPServer(name, details)
        this.changes++
      })
    },

    async deleteMCPServer(serverId: string): Promise<void> {
      await this.track('Failed to delete MCP server', async () => {
        await getBackend().DeleteMCPServer(serverId)
        this.changes++
        const rest = { ...this.servers }
        delete rest[serverId]
        this.servers = rest
        if (this.selectedServerId === serverId) this.selectedServerId = Object.keys(rest)[0] ?? null
      })
    },

    async restartMCPServer(serverId: string): Promise<void> {
      const record = this.servers[serverId]
      if (record) this.servers = { ...this.servers, [serverId]: { ...record, status: 'stopped', error: undefined } }
      await this.track('Failed to restart MCP server', () => getBackend().RestartMCPServer(serverId))
      await this.fetchServers()
    },

    async refreshServers(): Promise<void> {
      await this.track('Failed to refresh MCP servers', async () => {
        this.servers = await this.listAfterChanges()
      })
    },

    // Reads the listing again without the sidebar's spinner; calls that come while one runs
    // are served by one more read after it.
    async reloadQuietly(): Promise<void> {
      if (this.reloading) {
        this.reloadAgain = true
        return
      }
      this.reloading = true
      try {
        do {
          this.reloadAgain = false
          const servers = await this.listAfterChanges()
          this.servers = servers
          if (this.selectedServerId && !(this.selectedServerId in servers)) this.selectedServerId = null
        } while (this.reloadAgain)
      } catch (err) {
        console.error('Failed to reload MCP servers:', err)
      } finally {
        this.reloading = false
      }
    },

    initializeEventListeners(): void {
      this.cleanupEventListeners()
      // A server started, failed or stopped in the back end, also without a call from here.
      this.eventUnsubscribers.push(eventBus.on('mcp:server:changed', () => void this.reloadQuietly()))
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
