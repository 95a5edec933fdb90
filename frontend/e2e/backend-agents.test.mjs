// Agents over the real back end, through tools/devshell: an agent made and run through the
// bound AgentsService talks to a fake Ollama server on 127.0.0.1 with its rendered template,
// its records reach the page as "<execution id>stream", and the run is saved.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readdir, readFile } from 'node:fs/promises'
import { dirname } from 'node:path'
import { findFile, ollamaLine, openShellPage, testRig } from './harness.mjs'

const model = 'tiny:latest'

const rig = testRig({
  ollama: {
    model,
    async chat(request, res) {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(ollamaLine(model, 'Haiku ', { done: false }))
      res.write(ollamaLine(model, 'about tea.', { done: false }))
      res.end(ollamaLine(model, '', { done: true, done_reason: 'stop', prompt_eval_count: 12, eval_count: 3 }))
    },
  },
})

describe('agents over the real back end', () => {
  it('runs an agent through AgentsService, streams its records to the page and saves the run', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const result = await page.evaluate(async ({ url, model }) => {
      const { App, AgentsService } = window.tolvarBindings.cmd
      await App.SaveOllamaSettings({ enabled: true, base_url: url })
      const agent = await AgentsService.CreateAgent('Poet', 'Writes short poems')
      await AgentsService.UpdateAgentPromptTemplate(agent.id, 'Write a haiku about {{topic}} & <more>.')
      await AgentsService.UpdateAgentVariables(agent.id, [{ name: 'topic', description: 'What about', required: true }])
      await AgentsService.UpdateAgentModel(agent.id, `ollama/${model}`)
      const executionId = await AgentsService.GenerateUniqueExecutionID()
      const execution = await AgentsService.ExecuteAgent(executionId, agent.id, { topic: 'tea & <cake>' }, '')
      const listed = await AgentsService.ListAgentExecutions(agent.id)
      let refused
      try {
        await AgentsService.ExecuteAgent(await AgentsService.GenerateUniqueExecutionID(), agent.id, {}, '')
      } catch (e) {
        refused = String(e)
      }
      let escaping
      try {
        await AgentsService.GetAgent('../' + agent.id)
      } catch (e) {
        escaping = String(e)
      }
      return { agent, executionId, execution, listed, refused, escaping }
    }, { url: rig.ollama.url, model })

    const { agent, executionId, execution } = result
    assert.match(executionId, /^exec-[0-9A-Za-z]{27}$/)
    assert.equal(execution.id, executionId)
    assert.equal(execution.agent_id, agent.id)
    assert.equal(execution.agent_name, 'Poet')
    assert.deepEqual(execution.variables, { topic: 'tea & <cake>' })
    assert.equal(execution.response.content[0].text, 'Haiku about tea.')
    assert.equal(execution.response.model, model)
    assert.deepEqual(execution.response.usage, { input_tokens: 12, output_tokens: 3 })
    assert.deepEqual(result.listed.map((e) => e.id), [executionId])
    assert.equal(result.refused, 'missing required variable: topic')
    assert.equal(result.escaping, `agent not found: ../${agent.id}`)

    // The model got the rendered template: double braces HTML-escape the
    // value, the template's own text stays as written.
    assert.equal(rig.ollama.requests.length, 1)
    const user = rig.ollama.requests[0].messages.filter((m) => m.role === 'user').at(-1)
    assert.equal(user.content, 'Write a haiku about tea &amp; &lt;cake&gt; & <more>.')

    // Every record of the run reached the page under the execution's name.
    const records = page.frames.flat().filter((f) => f.type === 'event' && f.name === `${executionId}stream`).map((f) => f.value)
    assert.deepEqual(records.map((r) => r.type), ['start', 'chunk', 'chunk', 'complete', 'end'])
    assert.equal(records.filter((r) => r.type === 'chunk').map((r) => r.content).join(''), 'Haiku about tea.')

    // Saved whole in the agent's folder, with nothing beside it.
    const saved = await findFile(rig.shell.base, `${executionId}.yaml`)
    assert.ok(saved, 'the execution file exists')
    assert.match(saved, new RegExp(`agents/${agent.id}/executions/${executionId}\\.yaml$`))
    assert.deepEqual(await readdir(dirname(saved)), [`${executionId}.yaml`])
    assert.match(await readFile(saved, 'utf8'), /text: Haiku about tea\./)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
