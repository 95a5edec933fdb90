import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DesktopBackend } from './desktopBackend'
import { fails, installFakeBindings, type FakeBindings } from '../test/fakeBindings'

let fake: FakeBindings | undefined
let errors: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => {})
  localStorage.clear()
})
afterEach(() => {
  fake?.uninstall()
  errors.mockRestore()
})

function backend(answers: Record<string, unknown>): DesktopBackend {
  fake = installFakeBindings(answers)
  return new DesktopBackend()
}

describe('failures', () => {
  it('reach the caller as the bare error text and are logged once', async () => {
    const b = backend({ 'ProjectsService.DeleteProject': fails('project not found: x') })
    const err = await b.DeleteProject('x').catch((e: unknown) => e)
    expect(err).toBe('project not found: x')
    expect(typeof err).toBe('string')
    expect(errors).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['ListContextFolders', 'ProjectsService.ListContextFolders', []],
    ['ListMemories', 'ProjectsService.ListMemories', []],
    ['ListInstructions', 'ProjectsService.ListInstructions', []],
    ['ListProjectContextFolders', 'ProjectsService.ListContextFolders', []],
    ['ListProjectMemories', 'ProjectsService.ListMemories', []],
    ['ListProjectInstructions', 'ProjectsService.ListInstructions', []],
    ['ListAgentContextFolders', 'AgentsService.ListAgentContextFolders', []],
    ['ListAgentMemories', 'AgentsService.ListAgentMemories', []],
    ['ListAgentInstructions', 'AgentsService.ListAgentInstructions', []],
    ['IsFirstRun', 'App.IsFirstRun', false],
  ])('%s answers a failure with its fallback', async (op, bound, fallback) => {
    const b = backend({ [bound]: fails('boom') })
    const call = (b as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[op]
    await expect(call.call(b, 'p1')).resolves.toEqual(fallback)
    expect(errors).toHaveBeenCalledTimes(1)
  })

  it('a list result that is null fails with the page own error object', async () => {
    const b = backend({ 'ProjectsService.ListProjects': null, 'AgentsService.ListAgents': null })
    await expect(b.ListProjects()).rejects.toBeInstanceOf(Error)
    await expect(b.ListAgents()).rejects.toBeInstanceOf(Error)
  })

  it('pass-through operations reject with the same text', async () => {
    const b = backend({ 'App.SaveAnthropicAPIKey': fails('failed to save API key: no keyring') })
    await expect(b.SaveAnthropicAPIKey('k')).rejects.toBe('failed to save API key: no keyring')
  })
})

describe('projects', () => {
  const summary = { id: 'p1', name: 'One', description: 'd', created_at: '2025-03-01T10:00:00Z' }
  const full = {
    ...summary,
    updated_at: '2025-03-02T10:00:00Z',
    context: { path: 'x', folders: [] },
    mcp_tool_selection: { enable_all_tools: true, selected_tools: [] },
    default_model: 'gpt-4o',
  }

  it('ListProjects gives every project an updatedAt equal to its createdAt', async () => {
    const [p] = await backend({ 'ProjectsService.ListProjects': [summary] }).ListProjects()
    expect(p.createdAt).toBeInstanceOf(Date)
    expect(p.createdAt.toISOString()).toBe('2025-03-01T10:00:00.000Z')
    expect(p.updatedAt.getTime()).toBe(p.createdAt.getTime())
  })

  it('GetProject gives the page project without context, tools or default model', async () => {
    const b = backend({ 'ProjectsService.LoadProject': full })
    const p = await b.GetProject('p1')
    expect(Object.keys(p)).toEqual(['id', 'name', 'description', 'createdAt', 'updatedAt'])
    expect(p.updatedAt.toISOString()).toBe('2025-03-02T10:00:00.000Z')
    expect(fake!.callsOf('ProjectsService.LoadProject')).toEqual([['p1']])
  })

  it('CreateProject and UpdateProject send the fields as separate arguments and a record', async () => {
    const b = backend({ 'ProjectsService.CreateProject': full, 'ProjectsService.UpdateProject': full })
    await b.CreateProject({ name: 'One', description: 'd' })
    await b.UpdateProject('p1', { name: 'N', description: 'D' })
    expect(fake!.callsOf('ProjectsService.CreateProject')).toEqual([['One', 'd']])
    expect(fake!.callsOf('ProjectsService.UpdateProject')).toEqual([['p1', { name: 'N', description: 'D' }]])
  })

  it('tool selections are renamed both ways', async () => {
    const b = backend({
      'ProjectsService.GetProjectMCPToolSelection': { enable_all_tools: false, selected_tools: ['fs.read'] },
      'ProjectsService.UpdateProjectMCPToolSelection': undefined,
      'AgentsService.GetAgentMCPToolSelection': { agent_id: 'a', enable_all_tools: true },
      'AgentsService.UpdateAgentMCPToolSelection': undefined,
    })
    expect(await b.GetProjectMCPToolSelection('p1')).toEqual({ projectId: 'p1', enableAllTools: false, selectedTools: ['fs.read'] })
    expect(await b.GetAgentMCPToolSelection('a')).toEqual({ projectId: '', enableAllTools: true, selectedTools: [] })
    await b.UpdateProjectMCPToolSelection({ projectId: 'p1', enableAllTools: true, selectedTools: ['x.y'] })
    await b.UpdateAgentMCPToolSelection({ agentId: 'a', enableAllTools: false, selectedTools: [] })
    expect(fake!.callsOf('ProjectsService.UpdateProjectMCPToolSelection')).toEqual([
      [{ project_id: 'p1', enable_all_tools: true, selected_tools: ['x.y'] }],
    ])
    expect(fake!.callsOf('AgentsService.UpdateAgentMCPToolSelection')).toEqual([
      [{ agent_id: 'a', enable_all_tools: false, selected_tools: [] }],
    ])
  })

  it('EstimateProjectFolderTokens sends only the folder, always included, without patterns', async () => {
    const b = backend({ 'ProjectsService.EstimateFolderTokens': 4321 })
    expect(await b.EstimateProjectFolderTokens('p1', '/src')).toBe(4321)
    expect(fake!.callsOf('ProjectsService.EstimateFolderTokens')).toEqual([['/src', 'always_include', [], []]])
  })

  it('context folders: the project form sends fields, the agent form a full record with defaults', async () => {
    const b = backend({
      'ProjectsService.AddContextFolder': undefined,
      'ProjectsService.UpdateContextFolderSettings': undefined,
      'AgentsService.AddAgentContextFolder': undefined,
      'ProjectsService.SaveProjectContext': undefined,
    })
    const folder = { path: '/src', inclusion_mode: 1, pattern_settings: { include_patterns: ['*.ts'], exclude_patterns: [] } }
    await b.AddProjectContextFolder('p1', folder)
    await b.UpdateProjectContextFolder('p1', '/src', { ...folder, inclusion_mode: 2 })
    await b.AddAgentContextFolder('a1', folder)
    await b.SaveProjectContext('p1', { folders: [folder] })
    expect(fake!.callsOf('ProjectsService.AddContextFolder')).toEqual([['p1', '/src', 1, folder.pattern_settings]])
    expect(fake!.callsOf('ProjectsService.UpdateContextFolderSettings')).toEqual([['p1', '/src', 2, folder.pattern_settings]])
    expect(fake!.callsOf('AgentsService.AddAgentContextFolder')).toEqual([
      ['a1', { ...folder, estimated_tokens: 0, is_hidden: false, last_token_update: 0 }],
    ])
    expect(fake!.callsOf('ProjectsService.SaveProjectContext')[0][1]).toEqual({
      folders: [{ ...folder }],
    })
  })
})

describe('tool servers', () => {
  const servers = {
    fs: { info: { id: 'fs', name: 'Files' }, status: 'running', tools: [{ name: 'read', description: 'Read', inputSchema: { type: 'object' } }] },
    empty: { info: { id: 'empty', name: 'Empty' }, status: 'stopped' },
    web: { info: { id: 'web', name: 'Web' }, status: 'running', tools: [{ name: 'fetch', description: 'Fetch', inputSchema: {} }] },
  }

  it('GetAllMCPTools names each tool by server id and tool name and skips servers without tools', async () => {
    const b = backend({ 'App.GetMCPServersList': servers })
    expect(await b.GetAllMCPTools()).toEqual([
      { name: 'fs.read', description: 'Read', inputSchema: { type: 'object' } },
      { name: 'web.fetch', description: 'Fetch', inputSchema: {} },
    ])
    expect(fake!.calls.map(([n]) => n)).toEqual(['App.GetMCPServersList'])
  })

  it('UpdateMCPServerConfig reads the list only after the update and returns that server', async () => {
    const order: string[] = []
    const b = backend({
      'App.UpdateMCPServerConfig': () => void order.push('update'),
      'App.GetMCPServersList': () => (order.push('list'), servers),
    })
    expect(await b.UpdateMCPServerConfig('web', { name: 'Web', command: 'w', args: [], envVariables: {} })).toEqual(servers.web)
    expect(order).toEqual(['update', 'list'])
  })
})

describe('models and provider settings', () => {
  it('GetModels names a model by its id when it has no display name and dates it now when undated', async () => {
    const before = Date.now()
    const b = backend({
      'App.GetModels': [
        { id: 'm1', display_name: 'Model One', provider: 'claude', type: 'model', created_at: '2024-05-01T00:00:00Z' },
        { id: 'm2', provider: 'ollama', type: 'model' },
      ],
    })
    const [m1, m2] = await b.GetModels()
    expect(m1).toEqual({ id: 'm1', name: 'Model One', provider: 'claude', type: 'model', createdAt: new Date('2024-05-01T00:00:00Z') })
    expect(m2.name).toBe('m2')
    expect(m2.createdAt.getTime()).toBeGreaterThanOrEqual(before)
  })

  it('provider settings name a model by display name, else name, else id', async () => {
    const b = backend({
      'App.GetOllamaSettings': {
        enabled: true,
        base_url: 'http://127.0.0.1:11434',
        models: [
          { id: 'a', display_name: 'A', name: 'x', description: 'first' },
          { id: 'b', name: 'Bee' },
          { id: 'c' },
        ],
      },
    })
    const s = await b.GetOllamaSettings()
    expect(s.enabled).toBe(true)
    expect(s.base_url).toBe('http://127.0.0.1:11434')
    expect(s.models.map((m) => m.name)).toEqual(['A', 'Bee', 'c'])
    expect(s.models[0].description).toBe('first')
  })

  it('saving provider settings turns page models back into model records', async () => {
    const b = backend({ 'App.SaveClaudeSettings': undefined })
    await b.SaveClaudeSettings({
      enabled: true,
      base_url: '',
      models: [{ id: 'c1', name: 'Claude One', provider: 'claude', type: 'model', createdAt: new Date('2024-01-02T03:04:05Z') }],
    })
    const [[sent]] = fake!.callsOf('App.SaveClaudeSettings') as [[Record<string, unknown>]]
    expect(sent).toEqual({
      enabled: true,
      base_url: '',
      models: [
        {
          type: 'model',
          id: 'c1',
          display_name: 'Claude One',
          provider: 'claude',
          created_at: '2024-01-02T03:04:05.000Z',
          max_output_tokens: 0,
          max_context_size: 0,
          pricing_input_tokens: 0,
          pricing_output_tokens: 0,
          input_tpm: 0,
          output_tpm: 0,
        },
      ],
    })
  })
})

describe('conversations and agents', () => {
  it('LoadConversation wraps each message content and gives an empty block list for a non-array', async () => {
    const b = backend({
      'ConversationsService.LoadConversation': {
        id: 'c1',
        title: 'T',
        project_id: 'p1',
        message_history: [
          { role: 'user', content: [{ type: 'text', text: 'hi' }] },
          { role: 'assistant', content: 'oops', model: 'm' },
        ],
      },
    })
    const conv = await b.LoadConversation('c1', 'p1')
    expect(conv.message_history[0].content).toEqual({ content: [{ type: 'text', text: 'hi' }] })
    expect(conv.message_history[1]).toEqual({ role: 'assistant', content: { content: [] }, model: 'm' })
  })

  it('LoadMRU and ListAgentExecutions turn times into dates and fill absent values', async () => {
    const b = backend({
      'ConversationsService.LoadMRU': [{ ID: 'c', Title: 't', ProjectID: 'p', LastUpdated: '2025-02-02T00:00:00Z' }],
      'AgentsService.ListAgentExecutions': [{ id: 'e', agent_id: 'a', created_at: '2025-02-03T00:00:00Z' }],
    })
    const [entry] = await b.LoadMRU('')
    expect(entry.LastUpdated).toEqual(new Date('2025-02-02T00:00:00Z'))
    const [run] = await b.ListAgentExecutions('a')
    expect(run.variables).toEqual({})
    expect(run.response).toBeNull()
    expect(run.created_at).toEqual(new Date('2025-02-03T00:00:00Z'))
  })

  it('ExtractTemplateVariables keeps the first of each name and skips helpers', async () => {
    const b = backend({
      'AgentsService.ExtractTemplateVariables': [
        { name: 'topic', path: 'topic', is_helper: false },
        { name: 'topic', path: 'topic', is_helper: false },
        { name: 'each', is_helper: true, helper_name: 'each' },
      ],
    })
    expect(await b.ExtractTemplateVariables('{{topic}} {{topic}} {{#each x}}{{/each}}')).toEqual([
      { name: 'topic', description: '', required: true, type: 'string' },
    ])
  })

  it('ExecuteAgentStreaming calls ExecuteAgent with the variables and drops its result', async () => {
    const b = backend({ 'AgentsService.ExecuteAgent': { id: 'exec-1' } })
    await expect(b.ExecuteAgentStreaming('exec-1', 'a1', { variables: { topic: 'x' } }, 'p1')).resolves.toBeUndefined()
    expect(fake!.callsOf('AgentsService.ExecuteAgent')).toEqual([['exec-1', 'a1', { topic: 'x' }, 'p1']])
  })

  it('UpdateAgentMCPExposure sends only the two exposure fields', async () => {
    const b = backend({
      'AgentsService.UpdateAgentMCPExposure': { id: 'a1', created_at: '2025-01-01T00:00:00Z', updated_at: '2025-01-02T00:00:00Z' },
    })
    const extra = { expose_as_mcp_tool: true, mcp_tool_settings: [{ tool_id: 't', description: 'd' }], name: 'not sent' }
    const agent = await b.UpdateAgentMCPExposure('a1', extra)
    expect(fake!.callsOf('AgentsService.UpdateAgentMCPExposure')).toEqual([
      ['a1', { expose_as_mcp_tool: true, mcp_tool_settings: [{ tool_id: 't', description: 'd' }] }],
    ])
    expect(agent.updated_at).toEqual(new Date('2025-01-02T00:00:00Z'))
  })

  it('agent files live in local storage: empty list, and adding fails for an unknown agent', async () => {
    const b = backend({})
    expect(await b.ListAgentFiles('a1')).toEqual([])
    await expect(b.AddAgentFile('a1', '/tmp/x.txt', 'x.txt')).rejects.toBe('Agent not found')
    expect(fake!.calls).toEqual([])
  })
})

describe('search', () => {
  it('embedding models other than local are api; unknown reindex statuses are failed; no state is null', async () => {
    const b = backend({
      'ConversationsService.GetAvailableEmbeddingModels': [
        { id: 'v', name: 'V', type: 'voyage', dimension: 1024, size: 0 },
        { id: 'n', name: 'N', type: 'local', dimension: 768, size: 1 },
      ],
      'ConversationsService.StartOrResumeReindex': { session_id: 's', status: 'weird' },
      'ConversationsService.GetReindexState': null,
      'CorpusService.SearchInCorpus': null,
      'CorpusService.GetCorpusIndexState': null,
    })
    expect((await b.GetAvailableEmbeddingModels()).map((m) => m.type)).toEqual(['api', 'local'])
    expect((await b.StartOrResumeReindex()).status).toBe('failed')
    expect(await b.GetReindexState()).toBeNull()
    expect(await b.SearchInCorpus('c', 'q', 5)).toEqual([])
    expect(await b.GetCorpusIndexState('c')).toBeNull()
  })

  it.each(['running', 'paused', 'completed', 'failed'])('keeps the reindex status %s', async (status) => {
    const b = backend({ 'ConversationsService.GetReindexState': { status } })
    expect((await b.GetReindexState())?.status).toBe(status)
  })
})
