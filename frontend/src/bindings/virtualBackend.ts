// The demo back end for a plain browser: canned data, the browser's local storage and
// canned streamed answers through the page's event object. Never used inside the window.
import { nanoid } from 'nanoid'
import { wrappers } from './boundMethods'
import { eventBus } from './eventBus'
import { agentFiles, agentsKey, storage } from './agentFiles'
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
import type * as mcp from './models/mcp'
import type * as search from './models/search'
import type * as corpus from './models/corpus'
import type * as context from './models/context'
import type * as agent from './models/agent'
import type * as version from './models/version'
import type * as aiwrapper from './models/aiwrapper'
import type * as convo from './models/convo'

export const virtualKeys = {
  projects: 'virtual_projects',
  agents: agentsKey,
  corpus: 'virtual_corpus',
  conversations: 'virtual_conversations',
  firstRun: 'virtual_first_run',
  mcpServers: 'virtual_mcp_servers',
  delay: 'tolvar-virtual-delay',
}

export const demoVersion: version.VersionInfo = {
  version: '1.0.0-demo',
  buildDate: 'demo build',
  os: 'browser',
  arch: '',
} as version.VersionInfo

interface StoredProject {
  id: string
  name: string
  description: string
  created_at: string
  updated_at: string
  default_model?: string
  enable_all_tools?: boolean
  selected_tools?: string[]
  memories?: context.MemoryItem[]
  instructions?: context.InstructionItem[]
  folders?: context.ContextFolder[]
}

interface StoredConversation {
  id: string
  title: string
  project_id: string
  updated: string
  message_history: { role: string; content: unknown[]; model?: string }[]
}

const epoch = '2025-01-06T09:00:00Z'

function demoProjects(): StoredProject[] {
  return [
    { id: 'default', name: 'default', description: 'Default project for quick conversations', created_at: epoch, updated_at: epoch },
    { id: 'research-notes', name: 'Research Notes', description: 'Papers and reading notes', created_at: epoch, updated_at: epoch },
    { id: 'website-redesign', name: 'Website Redesign', description: 'Landing page and docs', created_at: epoch, updated_at: epoch },
  ]
}

type DemoAgent = Omit<agent.Agent, never> & { prompt_template: string }

function demoAgents(): DemoAgent[] {
  return [
    demoAgent('code-reviewer', 'Code Reviewer', 'Reviews a diff and lists the problems it finds'),
    demoAgent('summarizer', 'Summarizer', 'Summarises a text in five sentences'),
  ]
}

function demoAgent(id: string, name: string, description: string): DemoAgent {
  return {
    id,
    name,
    description,
    model: 'claude-sonnet-4-20250514',
    variables: [],
    enable_all_mcp_tools: false,
    selected_mcp_tools: [],
    expose_as_mcp_tool: false,
    mcp_tool_settings: [],
    created_at: epoch,
    updated_at: epoch,
    prompt_template: `# {{name}}\n\n{{description}}\n`,
  }
}

function demoCorpus() {
  return [
    {
      id: 'product-docs',
      name: 'Product Docs',
      description: 'Manuals and release notes',
      created_at: epoch,
      updated_at: epoch,
      documents: { folders: [], files: [], urls: [] },
      embedding_model: 'voyage-3',
    },
  ]
}

const demoServers: mcp.MCPServerDetailsMap = {
  filesystem: {
    info: { id: 'filesystem', name: 'Filesystem', shortDescription: 'Read and write allowed folders', description: '', type: 'built-in' },
    config: { name: 'Filesystem', command: 'mcp-filesystem', args: [], envVariables: {} } as mcp.MCPServerConfigDetails,
    tools: [
      { name: 'read_file', description: 'Read a file', inputSchema: { type: 'object' } },
      { name: 'list_directory', description: 'List a folder', inputSchema: { type: 'object' } },
    ],
    status: 'running',
  },
  web_fetch: {
    info: { id: 'web_fetch', name: 'Web Fetch', shortDescription: 'Fetch web pages', description: '', type: 'external' },
    config: { name: 'Web Fetch', command: 'mcp-fetch', args: [], envVariables: {} } as mcp.MCPServerConfigDetails,
    status: 'stopped',
  },
}

// What the listing shows in place of a stored secret.
export const virtualSecretMask = '********'

const demoModels: PageModel[] = [
  { id: 'claude-sonnet-4-20250514', name: 'Claude Sonnet 4', provider: 'claude', type: 'model', createdAt: new Date(epoch) },
  { id: 'gpt-4o', name: 'GPT-4o', provider: 'openai', type: 'model', createdAt: new Date(epoch) },
  { id: 'llama3.2', name: 'llama3.2', provider: 'ollama', type: 'model', createdAt: new Date(epoch) },
]

const demoEmbeddingModels: search.EmbeddingModel[] = [
  { id: 'voyage-3', name: 'Voyage 3', type: 'api', dimension: 1024, size: 0 },
  { id: 'nomic-embed-text', name: 'Nomic Embed Text', type: 'local', dimension: 768, size: 274 },
] as search.EmbeddingModel[]

const cannedAnswer = [
  'This is the demo back end, so this answer is canned. ',
  'Inside the Tolvar window your message goes to the model you chose, ',
  'and its answer streams in here as it is written.',
]

function delayFromStorage(): number {
  const stored = globalThis.localStorage?.getItem(virtualKeys.delay)
  if (stored !== null && stored !== undefined && stored !== '') return Math.max(0, Number(stored) || 0)
  return import.meta.env?.MODE === 'test' ? 0 : 120
}

function pageProject(p: StoredProject): PageProject {
  return { id: p.id, name: p.name, description: p.description, createdAt: new Date(p.created_at), updatedAt: new Date(p.updated_at) }
}

function notFound(what: string): never {
  throw `${what} not found`
}

export class VirtualBackend implements AdapterOperations {
  private readonly delayMs: number
  private readonly streams = new Map<string, { stopped: boolean }>()

  constructor(options: { delayMs?: number } = {}) {
    this.delayMs = options.delayMs ?? delayFromStorage()
  }

  // Artificial latency in the browser; none in tests, where it would only slow things down.
  async settle(): Promise<void> {
    if (this.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, this.delayMs))
    else await Promise.resolve()
  }

  private projects(): StoredProject[] {
    return storage.read<StoredProject[]>(virtualKeys.projects, demoProjects())
  }
  private saveProjects(list: StoredProject[]): void {
    storage.write(virtualKeys.projects, list)
  }
  private project(id: string): StoredProject {
    return this.projects().find((p) => p.id === (id || 'default')) ?? notFound('project')
  }
  private updateProjectRecord(id: string, change: (p: StoredProject) => void): void {
    const list = this.projects()
    const p = list.find((x) => x.id === id) ?? notFound('project')
    change(p)
    this.saveProjects(list)
  }
  private agents(): DemoAgent[] {
    return storage.read(virtualKeys.agents, demoAgents())
  }
  private saveAgents(list: DemoAgent[]): void {
    storage.write(virtualKeys.agents, list)
  }
  private conversations(): Record<string, StoredConversation> {
    return storage.read<Record<string, StoredConversation>>(virtualKeys.conversations, {})
  }
  private saveConversations(all: Record<string, StoredConversation>): void {
    storage.write(virtualKeys.conversations, all)
  }

  async GetVersion(): Promise<version.VersionInfo> {
    await this.settle()
    return { ...demoVersion }
  }

  async GetStartupNotices(): Promise<string[]> {
    await this.settle()
    return []
  }

  async IsFirstRun(): Promise<boolean> {
    await this.settle()
    return globalThis.localStorage?.getItem(virtualKeys.firstRun) === 'true'
  }

  async CompleteSetup(): Promise<void> {
    await this.settle()
    globalThis.localStorage?.setItem(virtualKeys.firstRun, 'false')
  }

  async GetProject(projectId: string): Promise<PageProject> {
    await this.settle()
    return pageProject(this.project(projectId))
  }

  async ListProjects(): Promise<PageProject[]> {
    await this.settle()
    return this.projects().map((p) => ({ ...pageProject(p), updatedAt: new Date(p.created_at) }))
  }

  async CreateProject(data: { name: string; description: string }): Promise<PageProject> {
    await this.settle()
    const now = new Date().toISOString()
    const p: StoredProject = { id: nanoid(), name: data.name, description: data.description, created_at: now, updated_at: now }
    this.saveProjects([...this.projects(), p])
    eventBus.emit('project:created', { name: 'project.created', source: 'virtual', timestamp: Math.floor(Date.now() / 1000), data: { id: p.id } })
    return pageProject(p)
  }

  async UpdateProject(projectId: string, data: { name: string; description: string }): Promise<PageProject> {
    await this.settle()
    this.updateProjectRecord(projectId, (p) => {
      p.name = data.name
      p.description = data.description
      p.updated_at = new Date().toISOString()
    })
    return pageProject(this.project(projectId))
  }

  async DeleteProject(projectId: string): Promise<void> {
    await this.settle()
    this.saveProjects(this.projects().filter((p) => p.id !== projectId))
  }

  async GetProjectDefaultModel(projectId: string): Promise<string> {
    await this.settle()
    return this.project(projectId).default_model ?? ''
  }

  async SetProjectDefaultModel(projectId: string, model: string): Promise<void> {
    await this.settle()
    this.updateProjectRecord(projectId, (p) => (p.default_model = model))
  }

  // Tool servers live in local storage; secret values are kept apart and listed masked,
  // as the desktop back end lists them.
  private mcpServers(): { servers: mcp.MCPServerDetailsMap; secrets: Record<string, Record<string, string>> } {
    return storage.read(virtualKeys.mcpServers, { servers: structuredClone(demoServers), secrets: {} })
  }
  private saveMcpServers(state: { servers: mcp.MCPServerDetailsMap; secrets: Record<string, Record<string, string>> }): void {
    storage.write(virtualKeys.mcpServers, state)
  }

  async ListMCPServers(): Promise<mcp.MCPServerDetailsMap> {
    await this.settle()
    const { servers, secrets } = this.mcpServers()
    for (const [id, names] of Object.entries(secrets)) {
      const s = servers[id]
      if (!s) continue
      for (const name of Object.keys(names)) s.config.envVariables = { ...s.config.envVariables, [name]: virtualSecretMask }
    }
    return servers
  }

  async UpdateMCPServerConfig(serverId: string, details: mcp.MCPServerConfigDetails): Promise<mcp.MCPServerDetails | undefined> {
    await this.settle()
    const state = this.mcpServers()
    const s = state.servers[serverId]
    if (s) {
      s.config = { ...details, envVariables: { ...(details.envVariables ?? {}) } } as mcp.MCPServerConfigDetails
      this.saveMcpServers(state)
    }
    return (await this.ListMCPServers())[serverId]
  }

  async CreateMCPServer(name: string, details: mcp.MCPServerConfigDetails): Promise<void> {
    await this.settle()
    const state = this.mcpServers()
    const base = name.toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '').slice(0, 50) || 'server_1'
    let id = base
    for (let n = 2; id in state.servers; n++) id = `${base}_${n}`
    state.servers[id] = {
      info: { id, name, shortDescription: 'External MCP Server', description: 'External MCP server', type: 'external' },
      config: { name, command: details.command, args: details.args ?? [], envVariables: { ...(details.envVariables ?? {}) } } as mcp.MCPServerConfigDetails,
      status: 'running',
    }
    this.saveMcpServers(state)
  }

  async DeleteMCPServer(serverId: string): Promise<void> {
    await this.settle()
    const state = this.mcpServers()
    const s = state.servers[serverId] ?? notFound(`server ${serverId}`)
    if (s.info.type !== 'external') throw `cannot delete ${serverId} server (type: ${s.info.type})`
    delete state.servers[serverId]
    this.saveMcpServers(state)
  }

  async RestartMCPServer(serverId: string): Promise<void> {
    await this.settle()
    const state = this.mcpServers()
    const s = state.servers[serverId] ?? notFound(`server ${serverId}`)
    if (s.info.type === 'internal') throw 'internal MCP servers cannot be restarted'
    s.status = 'running'
    this.saveMcpServers(state)
  }

  async UpdateMCPServerEnvironmentVariable(serverId: string, name: string, value: string, isSecret: boolean): Promise<void> {
    await this.settle()
    const state = this.mcpServers()
    const s = state.servers[serverId]
    if (!s) return
    const env = { ...(s.config.envVariables ?? {}) }
    const secrets = { ...(state.secrets[serverId] ?? {}) }
    delete env[name]
    delete secrets[name]
    if (value && isSecret) secrets[name] = value
    else if (value) env[name] = value
    s.config.envVariables = env
    state.secrets[serverId] = secrets
    this.saveMcpServers(state)
  }

  async IsMCPEnvironmentVariableSecret(serverId: string, name: string): Promise<boolean> {
    await this.settle()
    return name in (this.mcpServers().secrets[serverId] ?? {})
  }

  async GetAllMCPTools(): Promise<PageTool[]> {
    await this.settle()
    return Object.entries(this.mcpServers().servers).flatMap(([id, s]) =>
      (s.tools ?? []).map((t) => ({ name: `${id}.${t.name}`, description: t.description, inputSchema: t.inputSchema })),
    )
  }

  async GetProjectMCPToolSelection(projectId: string): Promise<PageToolSelection> {
    await this.settle()
    const p = this.project(projectId)
    return { projectId, enableAllTools: p.enable_all_tools ?? false, selectedTools: p.selected_tools ?? [] }
  }

  async UpdateProjectMCPToolSelection(selection: PageToolSelection): Promise<void> {
    await this.settle()
    this.updateProjectRecord(selection.projectId, (p) => {
      p.enable_all_tools = selection.enableAllTools
      p.selected_tools = selection.selectedTools
    })
  }

  async GetAgentMCPToolSelection(agentId: string): Promise<PageToolSelection> {
    await this.settle()
    const a = this.agents().find((x) => x.id === agentId) ?? notFound('agent')
    return { projectId: '', enableAllTools: a.enable_all_mcp_tools, selectedTools: a.selected_mcp_tools }
  }

  async UpdateAgentMCPToolSelection(selection: AgentToolSelection): Promise<void> {
    await this.settle()
    this.changeAgent(selection.agentId, (a) => {
      a.enable_all_mcp_tools = selection.enableAllTools
      a.selected_mcp_tools = selection.selectedTools
    })
  }

  private listOf<K extends 'memories' | 'instructions'>(projectId: string, key: K) {
    return this.projects().find((p) => p.id === projectId)?.[key] ?? []
  }

  async ListMemories(projectId: string): Promise<context.MemoryItem[]> {
    await this.settle()
    return this.listOf(projectId, 'memories')
  }
  async ListInstructions(projectId: string): Promise<context.InstructionItem[]> {
    await this.settle()
    return this.listOf(projectId, 'instructions')
  }
  async ListContextFolders(projectId: string): Promise<context.ContextFolder[]> {
    await this.settle()
    return this.projects().find((p) => p.id === projectId)?.folders ?? []
  }
  ListProjectMemories(projectId: string) {
    return this.ListMemories(projectId)
  }
  ListProjectInstructions(projectId: string) {
    return this.ListInstructions(projectId)
  }
  ListProjectContextFolders(projectId: string) {
    return this.ListContextFolders(projectId)
  }

  private async addItem(projectId: string, key: 'memories' | 'instructions', content: string): Promise<string> {
    await this.settle()
    const id = nanoid()
    this.updateProjectRecord(projectId, (p) => (p[key] = [...(p[key] ?? []), { id, content } as context.MemoryItem]))
    return id
  }
  private async updateItem(projectId: string, key: 'memories' | 'instructions', itemId: string, content: string) {
    await this.settle()
    this.updateProjectRecord(projectId, (p) => {
      const item = (p[key] ?? []).find((i) => i.id === itemId) ?? notFound('item')
      item.content = content
    })
  }
  private async deleteItem(projectId: string, key: 'memories' | 'instructions', itemId: string) {
    await this.settle()
    this.updateProjectRecord(projectId, (p) => (p[key] = (p[key] ?? []).filter((i) => i.id !== itemId)))
  }

  AddMemory(projectId: string, content: string) {
    return this.addItem(projectId, 'memories', content)
  }
  AddProjectMemory(projectId: string, content: string) {
    return this.addItem(projectId, 'memories', content)
  }
  UpdateMemory(projectId: string, id: string, content: string) {
    return this.updateItem(projectId, 'memories', id, content)
  }
  UpdateProjectMemory(projectId: string, id: string, content: string) {
    return this.updateItem(projectId, 'memories', id, content)
  }
  DeleteMemory(projectId: string, id: string) {
    return this.deleteItem(projectId, 'memories', id)
  }
  DeleteProjectMemory(projectId: string, id: string) {
    return this.deleteItem(projectId, 'memories', id)
  }
  AddInstruction(projectId: string, content: string) {
    return this.addItem(projectId, 'instructions', content)
  }
  AddProjectInstruction(projectId: string, content: string) {
    return this.addItem(projectId, 'instructions', content)
  }
  UpdateInstruction(projectId: string, id: string, content: string) {
    return this.updateItem(projectId, 'instructions', id, content)
  }
  UpdateProjectInstruction(projectId: string, id: string, content: string) {
    return this.updateItem(projectId, 'instructions', id, content)
  }
  DeleteInstruction(projectId: string, id: string) {
    return this.deleteItem(projectId, 'instructions', id)
  }
  DeleteProjectInstruction(projectId: string, id: string) {
    return this.deleteItem(projectId, 'instructions', id)
  }

  private async setFolders(projectId: string, change: (folders: context.ContextFolder[]) => context.ContextFolder[]) {
    await this.settle()
    this.updateProjectRecord(projectId, (p) => (p.folders = change(p.folders ?? [])))
  }
  private folder(f: ContextFolderInput): context.ContextFolder {
    return {
      path: f.path,
      inclusion_mode: f.inclusion_mode,
      pattern_settings: f.pattern_settings,
      estimated_tokens: f.estimated_tokens ?? 0,
      is_hidden: f.is_hidden ?? false,
      last_token_update: f.last_token_update ?? 0,
    } as context.ContextFolder
  }

  AddProjectContextFolder(projectId: string, folder: ContextFolderInput) {
    return this.setFolders(projectId, (fs) => [...fs, this.folder(folder)])
  }
  UpdateProjectContextFolder(projectId: string, path: string, folder: ContextFolderInput) {
    return this.setFolders(projectId, (fs) => fs.map((f) => (f.path === path ? this.folder({ ...f, ...folder, path }) : f)))
  }
  RemoveProjectContextFolder(projectId: string, path: string) {
    return this.setFolders(projectId, (fs) => fs.filter((f) => f.path !== path))
  }
  RemoveContextFolder(projectId: string, path: string) {
    return this.RemoveProjectContextFolder(projectId, path)
  }
  SaveProjectContext(projectId: string, ctx: { folders: ContextFolderInput[] }) {
    return this.setFolders(projectId, () => ctx.folders.map((f) => this.folder(f)))
  }
  async EstimateProjectFolderTokens(): Promise<number> {
    await this.settle()
    return 1200
  }

  async AddAgentContextFolder(): Promise<void> {
    await this.settle()
  }
  async UpdateAgentContextFolder(): Promise<void> {
    await this.settle()
  }
  async ListAgentContextFolders(): Promise<context.ContextFolder[]> {
    await this.settle()
    return []
  }
  async ListAgentMemories(): Promise<context.MemoryItem[]> {
    await this.settle()
    return []
  }
  async ListAgentInstructions(): Promise<context.InstructionItem[]> {
    await this.settle()
    return []
  }

  async OpenFolderDialog(): Promise<string> {
    await this.settle()
    return ''
  }

  async ExtractTemplateVariables(template: string): Promise<PageVariable[]> {
    await this.settle()
    const names = [...template.matchAll(/\{\{\s*([A-Za-z_][\w.]*)\s*\}\}/g)].map((m) => m[1])
    return [...new Set(names)].map((name) => ({ name, description: '', required: true, type: 'string' }))
  }

  async GetModels(): Promise<PageModel[]> {
    await this.settle()
    return demoModels.map((m) => ({ ...m }))
  }

  private async providerSettings(provider: string): Promise<ProviderSettings> {
    await this.settle()
    const stored = storage.read<{ enabled: boolean; base_url: string } | null>(`virtual_${provider}_settings`, null)
    return {
      enabled: stored?.enabled ?? provider !== 'ollama',
      base_url: stored?.base_url ?? (provider === 'ollama' ? 'http://127.0.0.1:11434' : ''),
      models: demoModels.filter((m) => m.provider === provider).map((m) => ({ ...m, description: '' })),
    }
  }
  private async saveProviderSettings(provider: string, s: Partial<ProviderSettings>): Promise<void> {
    await this.settle()
    storage.write(`virtual_${provider}_settings`, { enabled: s.enabled ?? false, base_url: s.base_url ?? '' })
  }

  GetOllamaSettings() {
    return this.providerSettings('ollama')
  }
  GetOpenAISettings() {
    return this.providerSettings('openai')
  }
  GetClaudeSettings() {
    return this.providerSettings('claude')
  }
  async RefreshOllamaModels(): Promise<PageModel[]> {
    return (await this.providerSettings('ollama')).models
  }
  SaveOllamaSettings(s: Partial<ProviderSettings>) {
    return this.saveProviderSettings('ollama', s)
  }
  SaveOpenAISettings(s: Partial<ProviderSettings>) {
    return this.saveProviderSettings('openai', s)
  }
  SaveClaudeSettings(s: Partial<ProviderSettings>) {
    return this.saveProviderSettings('claude', s)
  }

  async CreateUniqueConversationID(): Promise<string> {
    await this.settle()
    return `conv-${nanoid(12)}`
  }

  async LoadConversation(conversationId: string, projectId: string): Promise<PageConversation> {
    await this.settle()
    const c = this.conversations()[conversationId] ?? notFound('conversation')
    return {
      id: c.id,
      title: c.title,
      project_id: c.project_id || projectId,
      message_history: c.message_history.map((m) => ({ ...m, content: { content: m.content } })),
    }
  }

  async LoadMRU(projectId: string): Promise<PageMRUEntry[]> {
    await this.settle()
    return Object.values(this.conversations())
      .filter((c) => !projectId || c.project_id === projectId)
      .sort((a, b) => b.updated.localeCompare(a.updated))
      .map((c) => ({ ID: c.id, Title: c.title, ProjectID: c.project_id, LastUpdated: new Date(c.updated) }))
  }

  async DeleteConversation(conversationId: string): Promise<void> {
    await this.settle()
    const all = this.conversations()
    delete all[conversationId]
    this.saveConversations(all)
  }

  async UpdateConversationTitle(conversationId: string, _projectId: string, title: string): Promise<void> {
    await this.settle()
    const all = this.conversations()
    const c = all[conversationId] ?? notFound('conversation')
    c.title = title
    this.saveConversations(all)
  }

  async MoveConversationToProject(conversationId: string, _from: string, to: string): Promise<void> {
    await this.settle()
    const all = this.conversations()
    const c = all[conversationId] ?? notFound('conversation')
    c.project_id = to
    this.saveConversations(all)
  }

  async StopConversationStream(conversationId: string): Promise<void> {
    await this.settle()
    const s = this.streams.get(conversationId)
    if (s) s.stopped = true
  }

  // A canned answer, streamed record by record under "<conversation id>stream".
  async StreamingConversationWithOptions(
    conversationId: string,
    request: convo.ConversationRequest,
    projectId: string,
  ): Promise<aiwrapper.MessageResponse> {
    const channel = `${conversationId}stream`
    const model = request.model_name || demoModels[0].id
    const messageID = `msg_${nanoid(12)}`
    const exchange_id = nanoid(12)
    const state = { stopped: false }
    this.streams.set(conversationId, state)
    const all = this.conversations()
    const conv: StoredConversation = all[conversationId] ?? {
      id: conversationId,
      title: '',
      project_id: projectId || 'default',
      updated: new Date().toISOString(),
      message_history: [],
    }
    if (!conv.title) {
      conv.title = request.message.trim().slice(0, 40) || 'Demo conversation'
      eventBus.emit(channel, { type: 'title_update', title_update: conv.title, content: conv.title })
    }
    eventBus.emit(channel, { type: 'start', model, messageID, exchange_id })
    let text = ''
    for (const piece of cannedAnswer) {
      await this.settle()
      if (state.stopped) break
      text += piece
      eventBus.emit(channel, { type: 'chunk', content: piece, model, messageID, exchange_id })
    }
    const usage = { input_tokens: request.message.length, output_tokens: text.length }
    if (state.stopped) {
      text += '\n\n[Response interrupted by user]'
      eventBus.emit(channel, { type: 'stopped', model, messageID, exchange_id })
    } else {
      eventBus.emit(channel, { type: 'complete', model, messageID, exchange_id, token_usage: usage })
    }
    conv.message_history.push(
      { role: 'user', content: [{ type: 'text', text: request.message }] },
      { role: 'assistant', content: [{ type: 'text', text }], model },
    )
    conv.updated = new Date().toISOString()
    all[conversationId] = conv
    this.saveConversations(all)
    this.streams.delete(conversationId)
    eventBus.emit(channel, { type: 'end', content: 'This conversation ended', exchange_id })
    return { id: messageID, model, stop_reason: state.stopped ? 'stopped' : 'end_turn', usage } as aiwrapper.MessageResponse
  }

  async ListAgents(): Promise<PageAgent[]> {
    await this.settle()
    return this.agents().map((a) => ({ ...a, updated_at: new Date(a.updated_at) }))
  }

  private changeAgent(agentId: string, change: (a: DemoAgent) => void): PageAgent {
    const list = this.agents()
    const a = list.find((x) => x.id === agentId) ?? notFound('agent')
    change(a)
    a.updated_at = new Date().toISOString()
    this.saveAgents(list)
    return { ...a, created_at: new Date(a.created_at), updated_at: new Date(a.updated_at) }
  }

  async GetAgent(agentId: string) {
    await this.settle()
    return this.agents().find((x) => x.id === agentId) ?? notFound('agent')
  }

  async CreateAgent(name: string, description: string): Promise<PageAgent> {
    await this.settle()
    const a = demoAgent(nanoid(), name, description)
    a.created_at = a.updated_at = new Date().toISOString()
    this.saveAgents([...this.agents(), a])
    eventBus.emit('agent:created', { name: 'agent.created', source: 'virtual', timestamp: Math.floor(Date.now() / 1000), data: { agentId: a.id } })
    return { ...a, created_at: new Date(a.created_at), updated_at: new Date(a.updated_at) }
  }

  async DeleteAgent(agentId: string): Promise<void> {
    await this.settle()
    this.saveAgents(this.agents().filter((a) => a.id !== agentId))
  }

  async UpdateAgentNameAndDescription(agentId: string, name: string, description: string): Promise<PageAgent> {
    await this.settle()
    return this.changeAgent(agentId, (a) => Object.assign(a, { name, description }))
  }
  async UpdateAgentModel(agentId: string, model: string): Promise<PageAgent> {
    await this.settle()
    return this.changeAgent(agentId, (a) => (a.model = model))
  }
  async UpdateAgentMCPExposure(agentId: string, data: agent.UpdateAgentMCPExposureData): Promise<PageAgent> {
    await this.settle()
    return this.changeAgent(agentId, (a) => {
      a.expose_as_mcp_tool = data.expose_as_mcp_tool
      a.mcp_tool_settings = data.mcp_tool_settings ?? []
    })
  }
  async UpdateAgentVariables(agentId: string, variables: agent.AgentVariable[]): Promise<PageAgent> {
    await this.settle()
    return this.changeAgent(agentId, (a) => (a.variables = variables))
  }
  async GetAgentPromptTemplate(agentId: string): Promise<string> {
    await this.settle()
    return (this.agents().find((x) => x.id === agentId) ?? notFound('agent')).prompt_template
  }
  async UpdateAgentPromptTemplate(agentId: string, template: string): Promise<void> {
    await this.settle()
    this.changeAgent(agentId, (a) => (a.prompt_template = template))
  }

  async GenerateUniqueExecutionID(): Promise<string> {
    await this.settle()
    return `exec-${nanoid(27)}`
  }

  async ExecuteAgentStreaming(executionId: string, agentId: string): Promise<void> {
    const channel = `${executionId}stream`
    const a = this.agents().find((x) => x.id === agentId)
    if (!a) throw 'failed to load agent: agent not found'
    eventBus.emit(channel, { type: 'start', model: a.model })
    for (const piece of cannedAnswer) {
      await this.settle()
      eventBus.emit(channel, { type: 'chunk', content: piece, model: a.model })
    }
    eventBus.emit(channel, { type: 'complete', model: a.model })
    eventBus.emit(channel, { type: 'end', content: 'This conversation ended' })
  }

  async ListAgentExecutions(): Promise<PageExecution[]> {
    await this.settle()
    return []
  }

  async GetAvailableEmbeddingModels(): Promise<search.EmbeddingModel[]> {
    await this.settle()
    return demoEmbeddingModels.map((m) => ({ ...m }))
  }
  async GetCurrentEmbeddingModel(): Promise<search.EmbeddingModel> {
    await this.settle()
    return { ...demoEmbeddingModels[0] }
  }

  private reindexState(status: string): search.ReindexState {
    const now = new Date().toISOString()
    return {
      session_id: 'demo',
      status,
      start_time: now,
      last_update_time: now,
      total_conversations: Object.keys(this.conversations()).length,
      processed_count: Object.keys(this.conversations()).length,
      failed_count: 0,
      last_processed_id: '',
      last_processed_time: now,
      errors: [],
    } as search.ReindexState
  }
  async StartOrResumeReindex(): Promise<search.ReindexState> {
    await this.settle()
    return this.reindexState('completed')
  }
  async GetReindexState(): Promise<search.ReindexState | null> {
    await this.settle()
    return null
  }

  async SearchConversations(query: string, limit: number): Promise<search.SearchResult[]> {
    return this.searchConversations(query, '', limit)
  }
  async SearchInProject(projectId: string, query: string, limit: number): Promise<search.SearchResult[]> {
    return this.searchConversations(query, projectId, limit)
  }
  private async searchConversations(query: string, projectId: string, limit: number): Promise<search.SearchResult[]> {
    await this.settle()
    const q = query.toLowerCase()
    return Object.values(this.conversations())
      .filter((c) => !projectId || c.project_id === projectId)
      .filter((c) => JSON.stringify(c.message_history).toLowerCase().includes(q) || c.title.toLowerCase().includes(q))
      .slice(0, limit > 0 ? limit : undefined)
      .map((c) => ({
        id: c.id,
        content: c.title,
        score: 1,
        metadata: { project_id: c.project_id, title: c.title },
        highlights: [],
      })) as search.SearchResult[]
  }

  async ListCorpus(): Promise<corpus.CorpusSummary[]> {
    await this.settle()
    return storage
      .read(virtualKeys.corpus, demoCorpus())
      .map(({ documents, ...rest }) => ({
        id: rest.id,
        name: rest.name,
        description: rest.description,
        created_at: rest.created_at,
        updated_at: rest.updated_at,
        document_count: documents.files.length + documents.folders.length + documents.urls.length,
      })) as corpus.CorpusSummary[]
  }
  async GetCorpus(corpusId: string): Promise<corpus.Corpus> {
    await this.settle()
    return (storage.read(virtualKeys.corpus, demoCorpus()).find((c) => c.id === corpusId) ?? notFound('corpus')) as corpus.Corpus
  }
  async GetCorpusIndexState(): Promise<corpus.IndexState | null> {
    await this.settle()
    return null
  }
  async SearchInCorpus(): Promise<search.SearchResult[]> {
    await this.settle()
    return []
  }
  async UpdateCorpus(corpusId: string, data: corpus.UpdateCorpusData): Promise<corpus.Corpus> {
    await this.settle()
    const list = storage.read(virtualKeys.corpus, demoCorpus())
    const c = list.find((x) => x.id === corpusId) ?? notFound('corpus')
    Object.assign(c, { name: data.name, description: data.description, documents: data.documents ?? c.documents, embedding_model: data.embedding_model ?? c.embedding_model })
    c.updated_at = new Date().toISOString()
    storage.write(virtualKeys.corpus, list)
    return c as corpus.Corpus
  }

  async ListAgentFiles(agentId: string): Promise<AgentFile[]> {
    await this.settle()
    return agentFiles.list(agentId)
  }
  async AddAgentFile(agentId: string, filePath: string, name: string): Promise<AgentFile> {
    await this.settle()
    return agentFiles.add(agentId, filePath, name)
  }
  async RemoveAgentFile(agentId: string, name: string): Promise<void> {
    await this.settle()
    agentFiles.remove(agentId, name)
  }
}

// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export interface VirtualBackend extends PassThroughOperations {}

// Every other operation answers with a neutral value of the kind its name suggests.
function neutralResult(name: string): unknown {
  if (/^(Is|Has|Test|Toggle|Check)/.test(name)) return false
  if (/^(List|Search|Show(Multiple|FileAttachment))/.test(name)) return []
  if (/^(Get|Show|Generate|Add|Estimate|Refresh)/.test(name)) return name.startsWith('Estimate') || name.startsWith('Refresh') ? 0 : ''
  return undefined
}

const skipped = new Set<string>(renamedBoundMethods)
for (const mod of Object.values(wrappers)) {
  for (const name of Object.keys(mod)) {
    if (skipped.has(name) || name in VirtualBackend.prototype) continue
    Object.defineProperty(VirtualBackend.prototype, name, {
      async value(this: VirtualBackend) {
        await this.settle()
        return neutralResult(name)
      },
      writable: true,
      configurable: true,
    })
  }
}

export type { PageExecution, PageTool, PageVariable, ContextFolderInput }
