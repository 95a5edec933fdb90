// The adapter between the page and the bound services: renames, conversions of dates and
// shapes, and one console line per failure. It keeps no state of its own.
import { parseTime } from '../lib/time'
import * as App from './cmd/App'
import * as ProjectsService from './cmd/ProjectsService'
import * as ConversationsService from './cmd/ConversationsService'
import * as CorpusService from './cmd/CorpusService'
import * as AgentsService from './cmd/AgentsService'
import { wrappers } from './boundMethods'
import { agent, aimaker, cmd, context, corpus } from './models'
import type * as mcp from './models/mcp'
import type * as search from './models/search'
import {
  renamedBoundMethods,
  type AdapterOperations,
  type AgentFile,
  type AgentToolSelection,
  type ContextFolderInput,
  type PageAgent,
  type PageConversation,
  type PageExecution,
  type PageModel,
  type PageMRUEntry,
  type PageProject,
  type PageTool,
  type PageToolSelection,
  type PageVariable,
  type PassThroughOperations,
  type ProviderSettings,
} from './backend'
import { agentFiles } from './agentFiles'

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Plain = any

async function logged<T>(operation: string, run: () => Promise<T>): Promise<T> {
  try {
    return await run()
  } catch (err) {
    console.error(`DesktopBackend.${operation} failed:`, err)
    throw err
  }
}

async function withFallback<T>(operation: string, fallback: T, run: () => Promise<T>): Promise<T> {
  try {
    return await run()
  } catch (err) {
    console.error(`DesktopBackend.${operation} failed:`, err)
    return fallback
  }
}

// A list result that is not a list is a shape the page cannot use.
export function asList(value: unknown, operation: string): Plain[] {
  if (!Array.isArray(value)) {
    throw new Error(`${operation}: expected a list, got ${value === null ? 'null' : typeof value}`)
  }
  return value
}

export function toPageProject(p: Plain): PageProject {
  return {
    id: p.id,
    name: p.name,
    description: p.description,
    createdAt: parseTime(p.created_at),
    updatedAt: parseTime(p.updated_at),
  }
}

function createdAtOrNow(value: unknown): Date {
  return value ? parseTime(value) : new Date()
}

export function toPageModel(m: Plain): PageModel {
  return {
    id: m.id,
    name: m.display_name || m.id,
    provider: m.provider,
    type: m.type,
    createdAt: createdAtOrNow(m.created_at),
  }
}

export function toSettingsModel(m: Plain): PageModel {
  return {
    id: m.id,
    name: m.display_name || m.name || m.id,
    provider: m.provider,
    type: m.type,
    createdAt: createdAtOrNow(m.created_at),
    description: m.description,
  }
}

function toProviderSettings(s: Plain, operation: string): ProviderSettings {
  return { enabled: s.enabled, base_url: s.base_url, models: asList(s.models, operation).map(toSettingsModel) }
}

export function toModelInfo(m: Partial<PageModel>): aimaker.ModelInfo {
  return aimaker.ModelInfo.createFrom({
    type: m.type ?? '',
    id: m.id,
    display_name: m.name,
    provider: m.provider ?? '',
    created_at: (m.createdAt ?? new Date()).toISOString(),
    max_output_tokens: 0,
    max_context_size: 0,
    pricing_input_tokens: 0,
    pricing_output_tokens: 0,
    input_tpm: 0,
    output_tpm: 0,
  })
}

function providerRecord(settings: Partial<ProviderSettings>) {
  return {
    enabled: settings.enabled,
    base_url: settings.base_url,
    models: (settings.models ?? []).map(toModelInfo),
  }
}

export function normaliseEmbeddingModel(m: Plain): search.EmbeddingModel {
  return { id: m.id, name: m.name, type: m.type === 'local' ? 'local' : 'api', dimension: m.dimension, size: m.size }
}

const reindexStatuses = ['running', 'paused', 'completed', 'failed']

export function normaliseReindexState(s: Plain): search.ReindexState {
  return { ...s, status: reindexStatuses.includes(s.status) ? s.status : 'failed' }
}

function withAgentDates(a: Plain): PageAgent {
  return { ...a, created_at: parseTime(a.created_at), updated_at: parseTime(a.updated_at) }
}

function agentContextFolder(folder: ContextFolderInput): context.ContextFolder {
  return context.ContextFolder.createFrom({
    path: folder.path,
    inclusion_mode: folder.inclusion_mode,
    pattern_settings: folder.pattern_settings,
    estimated_tokens: folder.estimated_tokens ?? 0,
    is_hidden: folder.is_hidden ?? false,
    last_token_update: folder.last_token_update ?? 0,
  })
}

export class DesktopBackend implements AdapterOperations {
  GetProject(projectId: string): Promise<PageProject> {
    return logged('GetProject', async () => toPageProject(await ProjectsService.LoadProject(projectId)))
  }

  ListProjects(): Promise<PageProject[]> {
    return logged('ListProjects', async () =>
      asList(await ProjectsService.ListProjects(), 'ListProjects').map((s) => ({
        ...toPageProject(s),
        updatedAt: parseTime(s.created_at),
        ...(s.damaged ? { damaged: s.damaged } : {}),
      })),
    )
  }

  CreateProject(data: { name: string; description: string }): Promise<PageProject> {
    return logged('CreateProject', async () =>
      toPageProject(await ProjectsService.CreateProject(data.name, data.description)),
    )
  }

  UpdateProject(projectId: string, data: { name: string; description: string }): Promise<PageProject> {
    return logged('UpdateProject', async () => {
      const update = { name: data.name, description: data.description }
      return toPageProject(await ProjectsService.UpdateProject(projectId, update))
    })
  }

  ListMCPServers(): Promise<mcp.MCPServerDetailsMap> {
    return logged('ListMCPServers', () => App.GetMCPServersList())
  }

  UpdateMCPServerConfig(serverId: string, details: mcp.MCPServerConfigDetails): Promise<mcp.MCPServerDetails | undefined> {
    return logged('UpdateMCPServerConfig', async () => {
      await App.UpdateMCPServerConfig(serverId, details)
      const servers = await App.GetMCPServersList()
      return servers?.[serverId]
    })
  }

  GetAllMCPTools(): Promise<PageTool[]> {
    return logged('GetAllMCPTools', async () => {
      const servers = (await App.GetMCPServersList()) ?? {}
      const tools: PageTool[] = []
      for (const [serverId, details] of Object.entries(servers)) {
        for (const tool of details?.tools ?? []) {
          tools.push({ name: `${serverId}.${tool.name}`, description: tool.description, inputSchema: tool.inputSchema })
        }
      }
      return tools
    })
  }

  GetProjectMCPToolSelection(projectId: string): Promise<PageToolSelection> {
    return logged('GetProjectMCPToolSelection', async () => {
      const s: Plain = await ProjectsService.GetProjectMCPToolSelection(projectId)
      return { projectId, enableAllTools: s.enable_all_tools, selectedTools: s.selected_tools }
    })
  }

  UpdateProjectMCPToolSelection(selection: PageToolSelection): Promise<void> {
    return logged('UpdateProjectMCPToolSelection', () =>
      ProjectsService.UpdateProjectMCPToolSelection({
        project_id: selection.projectId,
        enable_all_tools: selection.enableAllTools,
        selected_tools: selection.selectedTools,
      }),
    )
  }

  GetAgentMCPToolSelection(agentId: string): Promise<PageToolSelection> {
    return logged('GetAgentMCPToolSelection', async () => {
      const s: Plain = await AgentsService.GetAgentMCPToolSelection(agentId)
      return { projectId: '', enableAllTools: s.enable_all_tools, selectedTools: s.selected_tools ?? [] }
    })
  }

  UpdateAgentMCPToolSelection(selection: AgentToolSelection): Promise<void> {
    return logged('UpdateAgentMCPToolSelection', () =>
      AgentsService.UpdateAgentMCPToolSelection({
        agent_id: selection.agentId,
        enable_all_tools: selection.enableAllTools,
        selected_tools: selection.selectedTools,
      }),
    )
  }

  ListContextFolders(projectId: string) {
    return withFallback('ListContextFolders', [], () => ProjectsService.ListContextFolders(projectId))
  }
  ListMemories(projectId: string) {
    return withFallback('ListMemories', [], () => ProjectsService.ListMemories(projectId))
  }
  ListInstructions(projectId: string) {
    return withFallback('ListInstructions', [], () => ProjectsService.ListInstructions(projectId))
  }
  ListProjectContextFolders(projectId: string) {
    return withFallback('ListProjectContextFolders', [], () => ProjectsService.ListContextFolders(projectId))
  }
  ListProjectMemories(projectId: string) {
    return withFallback('ListProjectMemories', [], () => ProjectsService.ListMemories(projectId))
  }
  ListProjectInstructions(projectId: string) {
    return withFallback('ListProjectInstructions', [], () => ProjectsService.ListInstructions(projectId))
  }
  ListAgentContextFolders(agentId: string) {
    return withFallback('ListAgentContextFolders', [], () => AgentsService.ListAgentContextFolders(agentId))
  }
  ListAgentMemories(agentId: string) {
    return withFallback('ListAgentMemories', [], () => AgentsService.ListAgentMemories(agentId))
  }
  ListAgentInstructions(agentId: string) {
    return withFallback('ListAgentInstructions', [], () => AgentsService.ListAgentInstructions(agentId))
  }
  GetStartupNotices() {
    return withFallback<string[]>('GetStartupNotices', [], () => App.GetStartupNotices())
  }

  IsFirstRun() {
    return withFallback('IsFirstRun', false, () => App.IsFirstRun())
  }

  AddProjectMemory(projectId: string, content: string) {
    return logged('AddProjectMemory', () => ProjectsService.AddMemory(projectId, content))
  }
  UpdateProjectMemory(projectId: string, memoryId: string, content: string) {
    return logged('UpdateProjectMemory', () => ProjectsService.UpdateMemory(projectId, memoryId, content))
  }
  DeleteProjectMemory(projectId: string, memoryId: string) {
    return logged('DeleteProjectMemory', () => ProjectsService.DeleteMemory(projectId, memoryId))
  }
  AddProjectInstruction(projectId: string, content: string) {
    return logged('AddProjectInstruction', () => ProjectsService.AddInstruction(projectId, content))
  }
  UpdateProjectInstruction(projectId: string, instructionId: string, content: string) {
    return logged('UpdateProjectInstruction', () => ProjectsService.UpdateInstruction(projectId, instructionId, content))
  }
  DeleteProjectInstruction(projectId: string, instructionId: string) {
    return logged('DeleteProjectInstruction', () => ProjectsService.DeleteInstruction(projectId, instructionId))
  }
  RemoveProjectContextFolder(projectId: string, path: string) {
    return logged('RemoveProjectContextFolder', () => ProjectsService.RemoveContextFolder(projectId, path))
  }

  AddProjectContextFolder(projectId: string, folder: ContextFolderInput): Promise<void> {
    return logged('AddProjectContextFolder', () =>
      ProjectsService.AddContextFolder(projectId, folder.path, folder.inclusion_mode, folder.pattern_settings),
    )
  }

  UpdateProjectContextFolder(projectId: string, path: string, folder: ContextFolderInput): Promise<void> {
    return logged('UpdateProjectContextFolder', () =>
      ProjectsService.UpdateContextFolderSettings(projectId, path, folder.inclusion_mode, folder.pattern_settings),
    )
  }

  // The estimate is of the folder alone, whatever the project's own settings of it.
  EstimateProjectFolderTokens(_projectId: string, path: string): Promise<number> {
    return logged('EstimateProjectFolderTokens', () =>
      ProjectsService.EstimateFolderTokens(path, 'always_include', [], []),
    )
  }

  AddAgentContextFolder(agentId: string, folder: ContextFolderInput): Promise<void> {
    return logged('AddAgentContextFolder', () => AgentsService.AddAgentContextFolder(agentId, agentContextFolder(folder)))
  }

  UpdateAgentContextFolder(agentId: string, path: string, folder: ContextFolderInput): Promise<void> {
    return logged('UpdateAgentContextFolder', () =>
      AgentsService.UpdateAgentContextFolder(agentId, path, agentContextFolder(folder)),
    )
  }

  SaveProjectContext(projectId: string, ctx: { folders: ContextFolderInput[] }): Promise<void> {
    return logged('SaveProjectContext', () =>
      ProjectsService.SaveProjectContext(projectId, context.ProjectContext.createFrom(ctx)),
    )
  }

  OpenFolderDialog(): Promise<string> {
    return logged('OpenFolderDialog', () => App.ShowSelectFolderDialog('Select Folder'))
  }

  ExecuteAgentStreaming(
    executionId: string,
    agentId: string,
    input: { variables: Record<string, string> },
    projectId: string,
  ): Promise<void> {
    // The run's output arrives as stream events; the returned record is not needed.
    return logged('ExecuteAgentStreaming', async () => {
      await AgentsService.ExecuteAgent(executionId, agentId, input.variables, projectId)
    })
  }

  ExtractTemplateVariables(template: string): Promise<PageVariable[]> {
    return logged('ExtractTemplateVariables', async () => {
      const seen = new Set<string>()
      const result: PageVariable[] = []
      for (const v of asList(await AgentsService.ExtractTemplateVariables(template), 'ExtractTemplateVariables')) {
        if (v.is_helper || seen.has(v.name)) continue
        seen.add(v.name)
        result.push({ name: v.name, description: '', required: true, type: 'string' })
      }
      return result
    })
  }

  GetModels(): Promise<PageModel[]> {
    return logged('GetModels', async () => asList(await App.GetModels(), 'GetModels').map(toPageModel))
  }

  GetOllamaSettings(): Promise<ProviderSettings> {
    return logged('GetOllamaSettings', async () => toProviderSettings(await App.GetOllamaSettings(), 'GetOllamaSettings'))
  }
  GetOpenAISettings(): Promise<ProviderSettings> {
    return logged('GetOpenAISettings', async () => toProviderSettings(await App.GetOpenAISettings(), 'GetOpenAISettings'))
  }
  GetClaudeSettings(): Promise<ProviderSettings> {
    return logged('GetClaudeSettings', async () => toProviderSettings(await App.GetClaudeSettings(), 'GetClaudeSettings'))
  }

  RefreshOllamaModels(): Promise<PageModel[]> {
    return logged('RefreshOllamaModels', async () =>
      asList(await App.RefreshOllamaModels(), 'RefreshOllamaModels').map(toSettingsModel),
    )
  }

  SaveOllamaSettings(settings: Partial<ProviderSettings>): Promise<void> {
    return logged('SaveOllamaSettings', () => App.SaveOllamaSettings(cmd.OllamaSettings.createFrom(providerRecord(settings))))
  }
  SaveOpenAISettings(settings: Partial<ProviderSettings>): Promise<void> {
    return logged('SaveOpenAISettings', () => App.SaveOpenAISettings(cmd.OpenAISettings.createFrom(providerRecord(settings))))
  }
  SaveClaudeSettings(settings: Partial<ProviderSettings>): Promise<void> {
    return logged('SaveClaudeSettings', () => App.SaveClaudeSettings(cmd.ClaudeSettings.createFrom(providerRecord(settings))))
  }

  LoadConversation(conversationId: string, projectId: string): Promise<PageConversation> {
    return logged('LoadConversation', async () => {
      const conv: Plain = await ConversationsService.LoadConversation(conversationId, projectId)
      return {
        ...conv,
        message_history: asList(conv.message_history, 'LoadConversation').map((m) => ({
          ...m,
          content: { content: Array.isArray(m.content) ? m.content : [] },
        })),
      }
    })
  }

  LoadMRU(projectId: string): Promise<PageMRUEntry[]> {
    return logged('LoadMRU', async () =>
      asList(await ConversationsService.LoadMRU(projectId), 'LoadMRU').map((e) => ({
        ...e,
        LastUpdated: parseTime(e.LastUpdated),
      })),
    )
  }

  ListAgents(): Promise<PageAgent[]> {
    return logged('ListAgents', async () =>
      asList(await AgentsService.ListAgents(), 'ListAgents').map((a) => ({ ...a, updated_at: parseTime(a.updated_at) })),
    )
  }

  CreateAgent(name: string, description: string): Promise<PageAgent> {
    return logged('CreateAgent', async () => withAgentDates(await AgentsService.CreateAgent(name, description)))
  }
  UpdateAgentNameAndDescription(agentId: string, name: string, description: string): Promise<PageAgent> {
    return logged('UpdateAgentNameAndDescription', async () =>
      withAgentDates(await AgentsService.UpdateAgentNameAndDescription(agentId, name, description)),
    )
  }
  UpdateAgentModel(agentId: string, model: string): Promise<PageAgent> {
    return logged('UpdateAgentModel', async () => withAgentDates(await AgentsService.UpdateAgentModel(agentId, model)))
  }
  UpdateAgentMCPExposure(agentId: string, data: agent.UpdateAgentMCPExposureData): Promise<PageAgent> {
    return logged('UpdateAgentMCPExposure', async () => {
      const exposure = agent.UpdateAgentMCPExposureData.createFrom({
        expose_as_mcp_tool: data.expose_as_mcp_tool,
        mcp_tool_settings: data.mcp_tool_settings,
      })
      return withAgentDates(await AgentsService.UpdateAgentMCPExposure(agentId, exposure))
    })
  }
  UpdateAgentVariables(agentId: string, variables: agent.AgentVariable[]): Promise<PageAgent> {
    return logged('UpdateAgentVariables', async () => withAgentDates(await AgentsService.UpdateAgentVariables(agentId, variables)))
  }

  ListAgentExecutions(agentId: string): Promise<PageExecution[]> {
    return logged('ListAgentExecutions', async () =>
      asList(await AgentsService.ListAgentExecutions(agentId), 'ListAgentExecutions').map((run) => ({
        ...run,
        variables: run.variables ?? {},
        response: run.response ?? null,
        created_at: parseTime(run.created_at),
      })),
    )
  }

  GetAvailableEmbeddingModels(): Promise<search.EmbeddingModel[]> {
    return logged('GetAvailableEmbeddingModels', async () =>
      asList(await ConversationsService.GetAvailableEmbeddingModels(), 'GetAvailableEmbeddingModels').map(
        normaliseEmbeddingModel,
      ),
    )
  }
  GetCurrentEmbeddingModel(): Promise<search.EmbeddingModel> {
    return logged('GetCurrentEmbeddingModel', async () =>
      normaliseEmbeddingModel(await ConversationsService.GetCurrentEmbeddingModel()),
    )
  }

  StartOrResumeReindex(): Promise<search.ReindexState> {
    return logged('StartOrResumeReindex', async () => normaliseReindexState(await ConversationsService.StartOrResumeReindex()))
  }
  GetReindexState(): Promise<search.ReindexState | null> {
    return logged('GetReindexState', async () => {
      const state = await ConversationsService.GetReindexState()
      return state ? normaliseReindexState(state) : null
    })
  }

  GetCorpusIndexState(corpusId: string): Promise<corpus.IndexState | null> {
    return logged('GetCorpusIndexState', async () => (await CorpusService.GetCorpusIndexState(corpusId)) ?? null)
  }
  SearchInCorpus(corpusId: string, query: string, limit: number): Promise<search.SearchResult[]> {
    return logged('SearchInCorpus', async () => (await CorpusService.SearchInCorpus(corpusId, query, limit)) ?? [])
  }
  UpdateCorpus(corpusId: string, data: corpus.UpdateCorpusData): Promise<corpus.Corpus> {
    return logged('UpdateCorpus', () =>
      CorpusService.UpdateCorpus(
        corpusId,
        corpus.UpdateCorpusData.createFrom({
          name: data.name,
          description: data.description,
          documents: data.documents,
          embedding_model: data.embedding_model,
        }),
      ),
    )
  }

  // Agent files have no bound method: they live in the page's local storage only.
  ListAgentFiles(agentId: string): Promise<AgentFile[]> {
    return logged('ListAgentFiles', async () => agentFiles.list(agentId))
  }
  AddAgentFile(agentId: string, filePath: string, name: string): Promise<AgentFile> {
    return logged('AddAgentFile', async () => agentFiles.add(agentId, filePath, name))
  }
  RemoveAgentFile(agentId: string, name: string): Promise<void> {
    return logged('RemoveAgentFile', async () => agentFiles.remove(agentId, name))
  }
}

// Every other bound method the page calls is offered under its own name, unchanged.
// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export interface DesktopBackend extends PassThroughOperations {}

const skipped = new Set<string>(renamedBoundMethods)
for (const mod of Object.values(wrappers)) {
  for (const [name, fn] of Object.entries(mod)) {
    if (skipped.has(name) || name in DesktopBackend.prototype) continue
    Object.defineProperty(DesktopBackend.prototype, name, {
      value(...args: unknown[]) {
        return logged(name, () => (fn as (...a: unknown[]) => Promise<unknown>)(...args))
      },
      writable: true,
      configurable: true,
    })
  }
}
