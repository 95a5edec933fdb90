// The operations every store and component of the page reaches the back end through.
// Operations without a conversion have the name and arguments of their bound method.
import type * as App from './cmd/App'
import type * as ProjectsService from './cmd/ProjectsService'
import type * as ConversationsService from './cmd/ConversationsService'
import type * as CorpusService from './cmd/CorpusService'
import type * as AgentsService from './cmd/AgentsService'
import type { agent, context, convo, corpus, mcp, mru, search, version } from './models'

export interface PageModel {
  id: string
  name: string
  provider: string
  type: string
  createdAt: Date
  description?: string
}

export interface PageProject {
  id: string
  name: string
  description: string
  createdAt: Date
  updatedAt: Date
  // Files that could not be read: listed so the user can remove them.
  damaged?: { path: string; error: string }
}

export interface PageToolSelection {
  projectId: string
  enableAllTools: boolean
  selectedTools: string[]
}

export interface AgentToolSelection {
  agentId: string
  enableAllTools: boolean
  selectedTools: string[]
}

export interface ProviderSettings {
  enabled: boolean
  base_url: string
  models: PageModel[]
}

export interface PageTool {
  name: string
  description: string
  inputSchema: unknown
}

export interface PageVariable {
  name: string
  description: string
  required: boolean
  type: string
}

export interface AgentFile {
  name: string
  path: string
  contentType: string
  size: number
}

export interface PageMessage {
  role: string
  content: { content: unknown[] }
  model?: string
  usage?: { input_tokens: number; output_tokens: number }
  tool_usage?: unknown[]
  exchange_id?: string
}

export interface PageConversation {
  id: string
  title: string
  project_id: string
  message_history: PageMessage[]
}

export type PageMRUEntry = Omit<mru.MRUEntry, 'LastUpdated'> & { LastUpdated: Date }
export type PageAgent = Omit<agent.Agent, 'created_at' | 'updated_at' | 'convertValues'> & {
  created_at: string | Date
  updated_at: string | Date
}
export type PageExecution = Omit<agent.AgentExecution, 'created_at' | 'response' | 'variables' | 'convertValues'> & {
  created_at: Date
  response: unknown
  variables: Record<string, string>
}
export type ContextFolderInput = Pick<context.ContextFolder, 'path' | 'inclusion_mode' | 'pattern_settings'> &
  Partial<Pick<context.ContextFolder, 'estimated_tokens' | 'is_hidden' | 'last_token_update'>>

// The operations whose name, arguments or result differ from their bound method.
export interface AdapterOperations {
  GetProject(projectId: string): Promise<PageProject>
  ListProjects(): Promise<PageProject[]>
  CreateProject(data: { name: string; description: string }): Promise<PageProject>
  UpdateProject(projectId: string, data: { name: string; description: string }): Promise<PageProject>
  ListMCPServers(): Promise<mcp.MCPServerDetailsMap>
  UpdateMCPServerConfig(serverId: string, details: mcp.MCPServerConfigDetails): Promise<mcp.MCPServerDetails | undefined>
  GetAllMCPTools(): Promise<PageTool[]>
  GetProjectMCPToolSelection(projectId: string): Promise<PageToolSelection>
  UpdateProjectMCPToolSelection(selection: PageToolSelection): Promise<void>
  GetAgentMCPToolSelection(agentId: string): Promise<PageToolSelection>
  UpdateAgentMCPToolSelection(selection: AgentToolSelection): Promise<void>

  ListContextFolders(projectId: string): Promise<context.ContextFolder[]>
  ListMemories(projectId: string): Promise<context.MemoryItem[]>
  ListInstructions(projectId: string): Promise<context.InstructionItem[]>
  ListProjectMemories(projectId: string): Promise<context.MemoryItem[]>
  AddProjectMemory(projectId: string, content: string): Promise<string>
  UpdateProjectMemory(projectId: string, memoryId: string, content: string): Promise<void>
  DeleteProjectMemory(projectId: string, memoryId: string): Promise<void>
  ListProjectInstructions(projectId: string): Promise<context.InstructionItem[]>
  AddProjectInstruction(projectId: string, content: string): Promise<string>
  UpdateProjectInstruction(projectId: string, instructionId: string, content: string): Promise<void>
  DeleteProjectInstruction(projectId: string, instructionId: string): Promise<void>
  ListProjectContextFolders(projectId: string): Promise<context.ContextFolder[]>
  RemoveProjectContextFolder(projectId: string, path: string): Promise<void>
  AddProjectContextFolder(projectId: string, folder: ContextFolderInput): Promise<void>
  UpdateProjectContextFolder(projectId: string, path: string, folder: ContextFolderInput): Promise<void>
  EstimateProjectFolderTokens(projectId: string, path: string): Promise<number>
  AddAgentContextFolder(agentId: string, folder: ContextFolderInput): Promise<void>
  UpdateAgentContextFolder(agentId: string, path: string, folder: ContextFolderInput): Promise<void>
  ListAgentContextFolders(agentId: string): Promise<context.ContextFolder[]>
  ListAgentMemories(agentId: string): Promise<context.MemoryItem[]>
  ListAgentInstructions(agentId: string): Promise<context.InstructionItem[]>
  SaveProjectContext(projectId: string, ctx: { folders: ContextFolderInput[] }): Promise<void>
  OpenFolderDialog(): Promise<string>
  ExecuteAgentStreaming(executionId: string, agentId: string, input: { variables: Record<string, string> }, projectId: string): Promise<void>
  ExtractTemplateVariables(template: string): Promise<PageVariable[]>

  GetModels(): Promise<PageModel[]>
  GetOllamaSettings(): Promise<ProviderSettings>
  GetOpenAISettings(): Promise<ProviderSettings>
  GetClaudeSettings(): Promise<ProviderSettings>
  RefreshOllamaModels(): Promise<PageModel[]>
  SaveOllamaSettings(settings: Partial<ProviderSettings>): Promise<void>
  SaveOpenAISettings(settings: Partial<ProviderSettings>): Promise<void>
  SaveClaudeSettings(settings: Partial<ProviderSettings>): Promise<void>

  LoadConversation(conversationId: string, projectId: string): Promise<PageConversation>
  LoadMRU(projectId: string): Promise<PageMRUEntry[]>
  ListAgents(): Promise<PageAgent[]>
  CreateAgent(name: string, description: string): Promise<PageAgent>
  UpdateAgentNameAndDescription(agentId: string, name: string, description: string): Promise<PageAgent>
  UpdateAgentModel(agentId: string, model: string): Promise<PageAgent>
  UpdateAgentMCPExposure(agentId: string, data: agent.UpdateAgentMCPExposureData): Promise<PageAgent>
  UpdateAgentVariables(agentId: string, variables: agent.AgentVariable[]): Promise<PageAgent>
  ListAgentExecutions(agentId: string): Promise<PageExecution[]>
  GetAvailableEmbeddingModels(): Promise<search.EmbeddingModel[]>
  GetCurrentEmbeddingModel(): Promise<search.EmbeddingModel>
  StartOrResumeReindex(): Promise<search.ReindexState>
  GetReindexState(): Promise<search.ReindexState | null>
  GetCorpusIndexState(corpusId: string): Promise<corpus.IndexState | null>
  SearchInCorpus(corpusId: string, query: string, limit: number): Promise<search.SearchResult[]>
  UpdateCorpus(corpusId: string, data: corpus.UpdateCorpusData): Promise<corpus.Corpus>
  IsFirstRun(): Promise<boolean>
  GetStartupNotices(): Promise<string[]>

  ListAgentFiles(agentId: string): Promise<AgentFile[]>
  AddAgentFile(agentId: string, filePath: string, name: string): Promise<AgentFile>
  RemoveAgentFile(agentId: string, name: string): Promise<void>
}

type AllWrappers = typeof App & typeof ProjectsService & typeof ConversationsService & typeof CorpusService & typeof AgentsService

// Bound methods that the adapter offers only under another name.
export const renamedBoundMethods = ['LoadProject', 'GetMCPServersList', 'ExecuteAgent'] as const

export type PassThroughOperations = Omit<AllWrappers, keyof AdapterOperations | (typeof renamedBoundMethods)[number]>

export type Backend = AdapterOperations & PassThroughOperations

// Re-exported for the callers' convenience.
export type { convo, version }
