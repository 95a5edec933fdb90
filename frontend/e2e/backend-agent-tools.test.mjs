// The in-process tool servers reached by a chat model, through tools/devshell and a fake
// Ollama server on 127.0.0.1: a turn whose model saves a memory to the turn's project, and
// a turn whose model calls an agent that is offered as a tool (the agent's own run goes to
// the same fake server with its rendered template).
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { ollamaLine, openShellPage, testRig, until } from './harness.mjs'

const model = 'tiny:latest'

// Each request is answered by the first rule whose test matches it.
const rules = []
function answer(request) {
  const rule = rules.find((r) => r.test(request))
  return rule ? rule.reply(request) : { content: 'no rule for this request' }
}

const lastUser = (request) => request.messages.filter((m) => m.role === 'user').at(-1)?.content ?? ''
const hasToolResult = (request) => request.messages.some((m) => m.role === 'tool')
// What the tool answered, as the model reads it.
const toolResult = (request) => request.messages.find((m) => m.role === 'tool').content

async function memoriesOf(base, projectId) {
  for (const entry of await readdir(base, { withFileTypes: true, recursive: true })) {
    if (entry.isDirectory() && entry.name === 'memories' && entry.parentPath.endsWith(join(projectId, 'context'))) {
      const dir = join(entry.parentPath, entry.name)
      return Promise.all((await readdir(dir)).map(async (f) => ({ file: f, text: await readFile(join(dir, f), 'utf8') })))
    }
  }
  return []
}

const rig = testRig({
  ollama: {
    model,
    async chat(request, res) {
      const { content = '', tool_calls } = answer(request)
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(ollamaLine(model, { content, ...(tool_calls ? { tool_calls } : {}) }, { done: false }))
      res.end(ollamaLine(model, { content: '' }, { done: true, done_reason: 'stop', prompt_eval_count: 5, eval_count: 2 }))
    },
  },
})

// Sets up Ollama and a project whose tool selection holds every tool.
async function setUp(page) {
  return page.evaluate(async (url) => {
    const { App, ProjectsService } = window.tolvarBindings.cmd
    await App.SaveOllamaSettings({ enabled: true, base_url: url })
    const project = await ProjectsService.CreateProject('Garden', 'Plants')
    await ProjectsService.UpdateProjectMCPToolSelection({ project_id: project.id, enable_all_tools: true, selected_tools: [] })
    return project
  }, rig.ollama.url)
}

async function chat(page, projectId, message) {
  return page.evaluate(async ({ projectId, message, model }) => {
    const { ConversationsService } = window.tolvarBindings.cmd
    const id = await ConversationsService.CreateUniqueConversationID()
    const response = await ConversationsService.StreamingConversationWithOptions(id, { message, model_name: `ollama/${model}` }, projectId)
    return { id, response }
  }, { projectId, message, model })
}

describe('in-process tools over the real back end', () => {
  it('lets a chat model save a memory to the turn\'s own project', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const project = await setUp(page)
    rules.length = 0
    rules.push(
      { test: (r) => lastUser(r).includes('remember') && !hasToolResult(r),
        reply: () => ({ tool_calls: [{ function: { name: 'tolvar_project_add_to_current_project_memory', arguments: { content: 'Tomatoes need sun' } } }] }) },
      { test: (r) => hasToolResult(r), reply: () => ({ content: 'Saved it.' }) },
    )
    const before = rig.ollama.requests.length
    const { id } = await chat(page, project.id, 'Please remember: tomatoes need sun')

    const requests = rig.ollama.requests.slice(before)
    assert.equal(requests.length, 2)
    const offered = requests[0].tools.map((t) => t.function.name)
    for (const name of ['tolvar_project_add_to_current_project_memory', 'tolvar_context_add_memory', 'tolvar_agent_management_create_agent']) {
      assert.ok(offered.includes(name), `${name} is offered`)
    }
    assert.equal(toolResult(requests[1]), `Added memory to current project (ID: ${project.id})`)

    const memories = await memoriesOf(rig.shell.base, project.id)
    assert.deepEqual(memories.map((m) => m.text), ['Tomatoes need sun'])
    // The tool found the project through the turn's own exchange.
    const records = page.frames.flat().filter((f) => f.type === 'event' && f.name === `${id}stream`).map((f) => f.value)
    const start = records.find((r) => r.type === 'start')
    assert.ok(start?.exchange_id, 'the turn has an exchange id')
    const saved = await readFile((await readdir(rig.shell.base, { recursive: true })).map((p) => join(rig.shell.base, p)).find((p) => p.endsWith(`${id}.yaml`)), 'utf8')
    assert.match(saved, new RegExp(`exchange_id: ${start.exchange_id}`))
    assert.match(saved, /Saved it\./)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('lets a chat model call an agent offered as a tool and answers with the agent\'s text', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const project = await page.evaluate(async () => {
      const { ProjectsService } = window.tolvarBindings.cmd
      return (await ProjectsService.ListProjects()).find((p) => p.name === 'Garden')
    })
    const agent = await page.evaluate(async (model) => {
      const { AgentsService } = window.tolvarBindings.cmd
      const a = await AgentsService.CreateAgent('Poet', 'Writes haiku')
      await AgentsService.UpdateAgentPromptTemplate(a.id, 'Haiku about {{topic}}')
      await AgentsService.UpdateAgentVariables(a.id, [{ name: 'topic', description: 'Subject', required: true, type: 'string' }])
      await AgentsService.UpdateAgentModel(a.id, `ollama/${model}`)
      const toolId = await AgentsService.GenerateDefaultToolID(a.id)
      return AgentsService.UpdateAgentMCPExposure(a.id, { expose_as_mcp_tool: true, mcp_tool_settings: { tool_id: toolId, description: 'Writes a haiku' } })
    }, model)
    assert.equal(agent.mcp_tool_settings.tool_id, 'poet')
    // The agent's tool reaches the list once the tool server has heard of it.
    await until(
      () =>
        page.evaluate(async () => {
          const tools = await window.tolvarBindings.cmd.App.GetAllMCPTools()
          return (tools ?? []).some((t) => t.name === 'tolvar_agents_poet')
        }),
      "the agent's tool in the list",
    )

    rules.length = 0
    rules.push(
      { test: (r) => lastUser(r) === 'Haiku about autumn', reply: () => ({ content: 'Red leaves fall softly' }) },
      { test: (r) => lastUser(r).includes('poem') && !hasToolResult(r),
        reply: () => ({ tool_calls: [{ function: { name: 'tolvar_agents_poet', arguments: { topic: 'autumn' } } }] }) },
      { test: (r) => hasToolResult(r), reply: (r) => ({ content: `The poet says: ${toolResult(r)}` }) },
    )
    const before = rig.ollama.requests.length
    const { id } = await chat(page, project.id, 'Write me a poem about autumn')
    const requests = rig.ollama.requests.slice(before)
    assert.equal(requests.length, 3)
    assert.equal(lastUser(requests[1]), 'Haiku about autumn')  // the agent's own run
    assert.equal(toolResult(requests[2]), 'Red leaves fall softly')

    const records = page.frames.flat().filter((f) => f.type === 'event' && f.name === `${id}stream`).map((f) => f.value)
    const text = records.filter((r) => r.type === 'chunk').map((r) => r.content).join('')
    assert.match(text, /The poet says: Red leaves fall softly/)
    // A run started by a tool sends nothing to the page under any execution's name.
    assert.ok(!page.frames.flat().some((f) => f.type === 'event' && /^exec-.*stream$/.test(f.name)))
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
