import { defineStore } from 'pinia'
import { eventBus, getBackend, type PageAgent, type PageExecution } from '../bindings'
import type { agent } from '../bindings/models'
import { errorText } from '../lib/errorText'

export interface ToolUsage {
  tool_id?: string
  tool_name?: string
  input_tokens?: number
  output_tokens?: number
}

export type ResponseItem =
  | { type: 'text'; text: string }
  | { type: 'tool_use'; id: string; name: string; input: unknown }
  | { type: 'tool_result'; tool_use_id: string; content: unknown; is_error: boolean }

export interface LiveResponse {
  content: ResponseItem[]
  model?: string
  usage?: { input_tokens: number; output_tokens: number }
  tool_usage?: ToolUsage[]
}

export interface LiveExecution {
  id: string
  agent_id: string
  agent_name: string
  variables: Record<string, string>
  response: LiveResponse
  created_at: Date
}

interface StreamRecord {
  type?: string
  content?: string
  model?: string
  tool_call?: { id?: string; name?: string; input?: unknown; arguments?: unknown }
  tool_result?: { tool_use_id?: string; content?: unknown; is_error?: boolean }
  token_usage?: { input_tokens?: number; output_tokens?: number }
  tool_usage?: ToolUsage
}

export const useAgentStore = defineStore('agent', {
  state: () => ({
    agents: [] as PageAgent[],
    loadingAgents: false,
    executions: {} as Record<string, PageExecution[]>,
    loadingExecutions: false,
    currentExecution: null as LiveExecution | null,
    isExecuting: false,
    streamUnsubscribe: null as (() => void) | null,
    unsubscribers: [] as (() => void)[],
  }),
  getters: {
    getAgentById: (state) => (id: string) => state.agents.find((a) => a.id === id),
  },
  actions: {
    async fetchAgents(): Promise<void> {
      this.loadingAgents = true
      try {
        this.agents = (await getBackend().ListAgents()) ?? []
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

    // A changed record replaces the listed one's fields; a new one is appended.
    remember(updated: PageAgent): void {
      const listed = this.agents.find((a) => a.id === updated.id)
      if (listed) Object.assign(listed, updated)
      else this.agents.push(updated)
    },
    async createAgent(name: string, description: string): Promise<PageAgent> {
      const created = await getBackend().CreateAgent(name, description)
      this.remember(created)
      return created
    },
    async updateAgentNameAndDescription(id: string, name: string, description: string): Promise<PageAgent> {
      const updated = await getBackend().UpdateAgentNameAndDescription(id, name, description)
      this.remember(updated)
      return updated
    },
    async updateAgentModel(id: string, model: string): Promise<PageAgent> {
      const updated = await getBackend().UpdateAgentModel(id, model)
      this.remember(updated)
      return updated
    },
    async updateAgentVariables(id: string, variables: agent.AgentVariable[]): Promise<PageAgent> {
      const updated = await getBackend().UpdateAgentVariables(id, variables)
      this.remember(updated)
      return updated
    },
    async updateAgentMCPExposure(id: string, data: agent.UpdateAgentMCPExposureData): Promise<PageAgent> {
      const updated = await getBackend().UpdateAgentMCPExposure(id, data)
      this.remember(updated)
      return updated
    },
    async deleteAgent(id: string): Promise<void> {
      await getBackend().DeleteAgent(id)
      this.agents = this.agents.filter((a) => a.id !== id)
      delete this.executions[id]
      if (this.currentExecution?.agent_id === id) this.clearCurrentExecution()
    },

    async fetchExecutions(agentId: string): Promise<void> {
      this.loadingExecutions = true
      try {
        this.executions[agentId] = (await getBackend().ListAgentExecutions(agentId)) ?? []
      } catch (err) {
        console.error('Failed to fetch agent executions:', err)
      } finally {
        this.loadingExecutions = false
      }
    },

    stopListening(): void {
      this.streamUnsubscribe?.()
      this.streamUnsubscribe = null
    },
    endRun(reload: boolean): void {
      const agentId = this.currentExecution?.agent_id
      this.isExecuting = false
      this.stopListening()
      if (reload && agentId) void this.fetchExecutions(agentId)
    },
    clearCurrentExecution(): void {
      if (this.isExecuting) return
      this.currentExecution = null
    },

    // One record of the live run's stream.
    handleStreamRecord(record: StreamRecord): void {
      const run = this.currentExecution
      if (!run || !record) return
      const response = run.response
      switch (record.type) {
        case 'chunk': {
          const last = response.content[response.content.length - 1]
          if (last?.type === 'text') last.text += record.content ?? ''
          else response.content.push({ type: 'text', text: record.content ?? '' })
          return
        }
        case 'tool_call': {
          const call = record.tool_call ?? {}
          response.content.push({ type: 'tool_use', id: call.id ?? '', name: call.name ?? '', input: call.input ?? call.arguments ?? {} })
          if (record.tool_usage) (response.tool_usage ??= []).push(record.tool_usage)
          return
        }
        case 'tool_result': {
          const result = record.tool_result ?? {}
          response.content.push({
            type: 'tool_result',
            tool_use_id: result.tool_use_id ?? '',
            content: result.content ?? '',
            is_error: Boolean(result.is_error),
          })
          if (record.tool_usage) (response.tool_usage ??= []).push(record.tool_usage)
          return
        }
        case 'complete':
          if (record.model) response.model = record.model
          if (record.token_usage) {
            response.usage = {
              input_tokens: record.token_usage.input_tokens ?? 0,
              output_tokens: record.token_usage.output_tokens ?? 0,
            }
          }
          return
        case 'end':
          this.endRun(true)
          return
        case 'error':
          response.content.push({ type: 'text', text: `Error: ${record.content || 'An unknown error occurred'}` })
          this.endRun(false)
          return
        default:
      }
    },

    // Starts a run shown live; resolves when the bound call returns, rejects
    // with the text to show when it fails.
    async executeAgent(agentId: string, variables: Record<string, string>): Promise<void> {
      this.stopListening()
      const backend = getBackend()
      const executionId = await backend.GenerateUniqueExecutionID()
      const found = this.agents.find((a) => a.id === agentId)
      if (!found) throw new Error('Agent not found')
      this.currentExecution = {
        id: executionId,
        agent_id: agentId,
        agent_name: found.name,
        variables: { ...variables },
        response: { content: [] },
        created_at: new Date(),
      }
      this.isExecuting = true
      this.streamUnsubscribe = eventBus.on(`${executionId}stream`, (value) => this.handleStreamRecord(value as StreamRecord))
      try {
        await backend.ExecuteAgentStreaming(executionId, agentId, { variables }, '')
      } catch (err) {
        this.isExecuting = false
        this.stopListening()
        const text = errorText(err, '')
        // Refused before anything streamed: the form shows why, there is no result to show.
        if (this.currentExecution?.id === executionId && this.currentExecution.response.content.length === 0) {
          this.currentExecution = null
        }
        throw new Error(text || 'Failed to execute agent')
      }
      // A call that returns ends the run even when its "end" record went missing.
      if (this.isExecuting && this.currentExecution?.id === executionId) this.endRun(false)
    },
  },
})
