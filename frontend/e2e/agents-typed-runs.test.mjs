// What the model reads of an agent's template is what the user ticked, typed or left out,
// through tools/devshell and a fake Ollama server on 127.0.0.1: the same table of typed
// values run from the run form and from a chat model's tool calls (the agent offered as a
// tool, and the agent management server's run_agent). Also: damaged agent and run files
// shown in the screens, the run form kept across sub-tabs, a long name exposed with its
// proposed tool id, and a run whose provider is not set up.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { agentFolder, enableOllama, mod, ollamaLine, openAgent, openAgentPage, openShellPage, testRig, until } from './harness.mjs'

const model = 'tiny:latest'

// Each request is answered by the first rule whose test matches it; by default the model echoes.
const rules = []
const lastUser = (request) => request.messages.filter((m) => m.role === 'user').at(-1)?.content ?? ''
const hasToolResult = (request) => request.messages.some((m) => m.role === 'tool')
const toolResult = (request) => request.messages.find((m) => m.role === 'tool').content

const rig = testRig({
  ollama: {
    model,
    async chat(request, res) {
      const rule = rules.find((r) => r.test(request))
      const { content = 'done', tool_calls } = rule ? rule.reply(request) : {}
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(ollamaLine(model, { content, ...(tool_calls ? { tool_calls } : {}) }, { done: false }))
      res.end(ollamaLine(model, { content: '' }, { done: true, done_reason: 'stop', prompt_eval_count: 5, eval_count: 2 }))
    },
  },
})

const template = '[{{#if breaking}}BREAKING{{else}}calm{{/if}}|{{#unless breaking}}quiet{{/unless}}|{{#if count}}count {{count}}{{else}}no count{{/if}}|{{topic}}]'
const variables = [
  { name: 'breaking', description: 'Breaking news', required: false, type: 'boolean' },
  { name: 'count', description: 'How many', default_value: '0', required: false, type: 'number' },
  { name: 'topic', description: 'Topic', default_value: 'news', required: false, type: 'string' },
]

// The table: what is given (a form's fields, or a tool call's arguments; absent ones left
// out), and what the template renders to. The form offers the defaults, so a field left
// alone sends its default; a tool call that leaves an optional variable out gets nothing
// for it, not even its default.
const table = [
  { given: { breaking: false, count: 0, topic: 'tea' }, prompt: '[calm|quiet|no count|tea]' },
  { given: { breaking: true, count: 1, topic: 'tea' }, prompt: '[BREAKING||count 1|tea]' },
  { given: { breaking: false, count: 2.5 }, prompt: '[calm|quiet|count 2.5|news]', called: '[calm|quiet|count 2.5|]' },
  { given: {}, prompt: '[calm|quiet|no count|news]', called: '[calm|quiet|no count|]' },
  { given: { breaking: true, topic: '' }, prompt: '[BREAKING||no count|]' },
]

async function makeAgent(page, name, extra = {}) {
  return page.evaluate(
    async ({ name, template, variables, model, extra }) => {
      const { AgentsService } = window.tolvarBindings.cmd
      const a = await AgentsService.CreateAgent(name, 'Says how news is')
      await AgentsService.UpdateAgentPromptTemplate(a.id, extra.template ?? template)
      await AgentsService.UpdateAgentVariables(a.id, extra.variables ?? variables)
      if (extra.model !== '') await AgentsService.UpdateAgentModel(a.id, `ollama/${model}`)
      return a
    },
    { name, template, variables, model, extra },
  )
}

async function waitForRequests(count, what) {
  await until(() => rig.ollama.requests.length >= count, what)
}

describe('typed values in agent runs over the real back end', () => {
  it('renders what the run form holds: unticked is false, 0 is a number, left alone is the default', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await enableOllama(page, rig.ollama.url)
    await makeAgent(page, 'Newsroom')
    await page.reload()
    await openAgent(page, 'Newsroom')
    await page.keyboard.press(`${mod}+Shift+A`)
    const field = (name) => page.locator(`[data-testid="run-field"][data-variable="${name}"] input`)
    // The form starts with the defaults.
    assert.equal(await field('count').inputValue(), '0')
    assert.equal(await field('topic').inputValue(), 'news')
    assert.equal(await field('breaking').isChecked(), false)

    for (const row of table) {
      const b = row.given.breaking ?? false
      if ((await field('breaking').isChecked()) !== b) await field('breaking').setChecked(b)
      await field('count').fill(String(row.given.count ?? 0))
      await field('topic').fill(row.given.topic ?? 'news')
      const before = rig.ollama.requests.length
      await page.getByTestId('run-agent').click()
      await waitForRequests(before + 1, `the run of ${JSON.stringify(row.given)}`)
      assert.equal(lastUser(rig.ollama.requests[before]), row.prompt, JSON.stringify(row.given))
      await page.getByTestId('run-waiting').waitFor({ state: 'detached' })
    }
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('renders what a model\'s tool calls give, through the agent\'s own tool and through run_agent', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const project = await page.evaluate(async () => {
      const { ProjectsService } = window.tolvarBindings.cmd
      const p = await ProjectsService.CreateProject('Desk', 'News desk')
      await ProjectsService.UpdateProjectMCPToolSelection({ project_id: p.id, enable_all_tools: true, selected_tools: [] })
      return p
    })
    const agent = await makeAgent(page, 'Wire')
    await page.evaluate(async (id) => {
      const { AgentsService } = window.tolvarBindings.cmd
      const toolId = await AgentsService.GenerateDefaultToolID(id)
      await AgentsService.UpdateAgentMCPExposure(id, { expose_as_mcp_tool: true, mcp_tool_settings: { tool_id: toolId, description: '' } })
    }, agent.id)
    await until(
      () => page.evaluate(async () => ((await window.tolvarBindings.cmd.App.GetAllMCPTools()) ?? []).some((t) => t.name === 'tolvar_agents_wire')),
      "the agent's tool in the list",
    )

    const calls = [
      (args) => ({ function: { name: 'tolvar_agents_wire', arguments: args } }),
      (args) => ({ function: { name: 'tolvar_agent_management_run_agent', arguments: { agent_id: agent.id, variables: args } } }),
    ]
    for (const call of calls) {
      for (const row of table) {
        const ask = `call ${JSON.stringify(call(row.given))}`
        rules.length = 0
        rules.push(
          { test: (r) => lastUser(r).includes(ask) && !hasToolResult(r), reply: () => ({ tool_calls: [call(row.given)] }) },
          { test: (r) => hasToolResult(r), reply: (r) => ({ content: `tool said ${toolResult(r)}` }) },
          { test: (r) => lastUser(r).startsWith('['), reply: (r) => ({ content: `rendered ${lastUser(r)}` }) },
        )
        const before = rig.ollama.requests.length
        await page.evaluate(
          async ({ projectId, message, model }) => {
            const { ConversationsService } = window.tolvarBindings.cmd
            const id = await ConversationsService.CreateUniqueConversationID()
            await ConversationsService.StreamingConversationWithOptions(id, { message, model_name: `ollama/${model}` }, projectId)
          },
          { projectId: project.id, message: ask, model },
        )
        const requests = rig.ollama.requests.slice(before)
        const prompt = row.called ?? row.prompt
        assert.equal(requests.length, 3, ask)
        assert.equal(lastUser(requests[1]), prompt, ask)  // the agent's own run
        assert.match(toolResult(requests[2]), new RegExp(`rendered ${prompt.replace(/[[\]|]/g, '\\$&')}`), ask)
      }
    }
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('keeps what was typed in the run form when the agent tab switches sub-tabs', async () => {
    const page = await openAgentPage(rig.browser, rig.shell, 'Newsroom')
    await page.keyboard.press(`${mod}+Shift+A`)
    const field = (name) => page.locator(`[data-testid="run-field"][data-variable="${name}"] input`)
    await field('topic').fill('the weather')
    await field('count').fill('7')
    await field('breaking').check()
    for (const subtab of ['settings', 'template', 'context']) {
      await page.locator(`[data-subtab="${subtab}"]`).click()
      await page.locator('[data-subtab="run"]').click()
      assert.equal(await field('topic').inputValue(), 'the weather', subtab)
      assert.equal(await field('count').inputValue(), '7', subtab)
      assert.equal(await field('breaking').isChecked(), true, subtab)
    }
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('exposes an agent with a 60-character name under the tool id its Settings show', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const name = 'Quarterly Revenue Forecast Summariser For Regional Offices X'
    assert.equal(name.length, 60)
    await makeAgent(page, name)
    await page.reload()
    await openAgent(page, name)
    await page.keyboard.press(`${mod}+Shift+A`)
    await page.locator('[data-subtab="settings"]').click()
    await page.getByTestId('expose-agent').check()
    // The proposal comes from the back end after the tab opens.
    await page.locator('[data-role="default-tool-id"]', { hasText: 'Default: quarterly_' }).waitFor()
    const shown = await page.getByTestId('agent-tool-id').inputValue()
    assert.ok(shown.startsWith('quarterly_revenue_forecast_'), shown)
    await page.getByTestId('agent-exposure-update').click()
    await page.getByTestId('agent-exposure-update').getByText('Updated').waitFor()
    assert.equal(await page.getByTestId('exposure-error').count(), 0)
    await until(
      () => page.evaluate(async (tool) => ((await window.tolvarBindings.cmd.App.GetAllMCPTools()) ?? []).some((t) => t.name === tool), `tolvar_agents_${shown}`),
      'the tool under the shown id',
    )
    // Opened again, Settings show the same id.
    await page.locator('[data-subtab="run"]').click()
    await page.locator('[data-subtab="settings"]').click()
    assert.equal(await page.getByTestId('agent-tool-id').inputValue(), shown)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('names the provider and where to mend it when the agent\'s model cannot be reached', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await makeAgent(page, 'Unset', { model: '' })  // the default model, a Claude one
    await page.reload()
    await openAgent(page, 'Unset')
    await page.keyboard.press(`${mod}+Shift+A`)
    const before = rig.ollama.requests.length
    await page.getByTestId('run-agent').click()
    const error = page.getByTestId('run-error')
    await error.waitFor()
    assert.match(await error.innerText(), /is served by Claude\. Set up Claude in Settings, or choose another model in the agent's Settings/)
    assert.equal(rig.ollama.requests.length, before)
    await page.close()
  })

  it('shows damaged agent and run files in the screens, and deletes a damaged agent', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const agents = await page.evaluate(() => window.tolvarBindings.cmd.AgentsService.ListAgents())
    const newsroom = agents.find((a) => a.name === 'Newsroom')
    const folder = await agentFolder(rig.shell.base, newsroom.id)
    const broken = join(folder, '..', 'broken-agent')
    await mkdir(broken, { recursive: true })
    await writeFile(join(broken, 'config.yaml'), 'name: [unclosed\n')
    await writeFile(join(folder, 'executions', 'exec-damaged.yaml'), 'id: [unclosed\n')

    await page.reload()
    await page.locator('[role="tab"]').first().waitFor()
    await page.keyboard.press(`${mod}+Shift+A`)
    const row = page.getByTestId('damaged-agent')
    await row.waitFor()
    assert.match(await row.innerText(), /broken-agent/)
    await row.click()
    const dialog = page.getByTestId('damaged-agent-dialog')
    assert.match(await dialog.getByTestId('damaged-agent-path').innerText(), /broken-agent[/\\]config\.yaml$/)
    assert.match(await dialog.getByTestId('damaged-agent-error').innerText(), /^failed to parse agent config: /)
    assert.equal(await readFile(join(broken, 'config.yaml'), 'utf8'), 'name: [unclosed\n')  // left as it was

    // The run history lists the damaged run file with its path and error.
    await dialog.getByRole('button', { name: 'Close' }).click()
    await page.locator('[data-testid="secondary-sidebar"] [data-panel-index]').filter({ hasText: 'Newsroom' }).click()
    await page.getByTestId('agent-header').getByText('Newsroom').waitFor()
    // A click outside the sidebar closes it, behind a transition: until the panel has left, it
    // still shows, and a key that toggles it would close it again.
    await page.getByTestId('previous-results-tab').click()
    await page.getByTestId('secondary-sidebar').waitFor({ state: 'detached' })
    await page.getByTestId('history-page-size').selectOption('20')
    const damagedRun = page.locator('[data-testid="history-entry"][data-execution="exec-damaged"] [data-role="damaged"]')
    await damagedRun.waitFor()
    assert.match(await damagedRun.locator('[data-role="damaged-path"]').innerText(), /exec-damaged\.yaml$/)
    assert.match(await damagedRun.locator('[data-role="damaged-error"]').innerText(), /^failed to parse execution file: /)

    await page.keyboard.press(`${mod}+Shift+A`)
    await page.getByTestId('damaged-agent').click()
    await page.getByTestId('delete-damaged-agent').click()
    await page.getByTestId('damaged-agent-dialog').waitFor({ state: 'detached' })
    await until(async () => !(await readdir(join(folder, '..'))).includes('broken-agent'), 'the damaged folder to go')
    assert.equal(await page.getByTestId('damaged-agent').count(), 0)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
