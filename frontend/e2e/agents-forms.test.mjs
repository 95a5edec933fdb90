// Bad input on the agent forms, through tools/devshell (the real back end): each gets a
// clear message on its form and nothing is stored, and the back end refuses the same
// input when it comes without the page's checks.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { mod, openAgentPage, openShellPage, testRig } from './harness.mjs'

const rig = testRig()

async function agentsFolder() {
  for (const entry of await readdir(rig.shell.base, { withFileTypes: true, recursive: true })) {
    if (entry.isDirectory() && entry.name === 'agents') return join(entry.parentPath, entry.name)
  }
  throw new Error('no agents folder')
}

async function ready(page) {
  await page.evaluate(() => window.tolvarBindings.cmd.App.CompleteSetup())
  await page.reload()
  await page.locator('[role="tab"]').first().waitFor()
}

describe('bad input on the agent forms', () => {
  it('the creation form refuses an empty or too long name and a template of 1 MB, and stores nothing', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await ready(page)
    await page.keyboard.press(`${mod}+Shift+A`)
    await page.getByTestId('secondary-sidebar').getByRole('button', { name: 'New Agent' }).click()
    const name = page.getByTestId('agent-name-input')
    const submit = page.getByTestId('create-agent-submit')
    const nameError = page.locator('[data-testid="create-agent"] [data-role="name-error"]')

    for (const [value, message] of [
      ['', 'Agent name is required'],
      ['   ', 'Agent name is required'],
      ['x'.repeat(10 * 1024), 'Agent name is too long (at most 100 characters)'],
    ]) {
      await name.fill(value)
      await submit.click()
      await nameError.getByText(message).waitFor()
    }

    await name.fill('Big')
    await page.getByTestId('agent-template-input').fill('{{a}}' + 'x'.repeat(1024 * 1024))
    await page.getByTestId('template-error').getByText(/The template is too large: 1025 KB, at most 512 KB are allowed/).waitFor()
    await submit.click()
    await page.getByTestId('agent-form-error').getByText('Fix the template before creating the agent').waitFor()

    // A template with a fault names its place, line and column.
    await page.getByTestId('agent-template-input').fill('Hello {{name}}\nand {{#each items}}{{title}}')
    const where = page.locator('[data-testid="template-error"] [data-role="where"]')
    await where.waitFor()
    assert.match(await where.innerText(), /^Line 2, column \d+:/)
    await submit.click()
    await page.getByTestId('agent-form-error').waitFor()

    assert.deepEqual(await readdir(await agentsFolder()), [])
    assert.deepEqual(await page.evaluate(() => window.tolvarBindings.cmd.AgentsService.ListAgents()), [])
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('the back end refuses the same names and templates, a value that breaks its variable\'s type, and a taken tool id', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const result = await page.evaluate(async () => {
      const { AgentsService } = window.tolvarBindings.cmd
      const refused = async (f) => {
        try {
          await f()
          return 'accepted'
        } catch (e) {
          return String(e)
        }
      }
      const a = await AgentsService.CreateAgent('Counter', 'Counts')
      await AgentsService.UpdateAgentPromptTemplate(a.id, 'Count to {{n}}')
      await AgentsService.UpdateAgentVariables(a.id, [{ name: 'n', description: 'How far', required: true, type: 'number' }])
      const b = await AgentsService.CreateAgent('Helper', 'Helps')
      await AgentsService.UpdateAgentMCPExposure(b.id, { expose_as_mcp_tool: true, mcp_tool_settings: { tool_id: 'helper', description: '' } })
      return {
        a,
        empty: await refused(() => AgentsService.CreateAgent('  ', '')),
        long: await refused(() => AgentsService.CreateAgent('x'.repeat(10 * 1024), '')),
        rename: await refused(() => AgentsService.UpdateAgentNameAndDescription(a.id, 'y'.repeat(101), '')),
        template: await refused(() => AgentsService.UpdateAgentPromptTemplate(a.id, 'x'.repeat(1024 * 1024))),
        value: await refused(async () =>
          AgentsService.ExecuteAgent(await AgentsService.GenerateUniqueExecutionID(), a.id, { n: 'three' }, ''),
        ),
        toolId: await refused(() =>
          AgentsService.UpdateAgentMCPExposure(a.id, { expose_as_mcp_tool: true, mcp_tool_settings: { tool_id: 'helper', description: '' } }),
        ),
        listed: (await AgentsService.ListAgents()).map((x) => x.name).sort(),
        runs: await AgentsService.ListAgentExecutions(a.id),
        prompt: await AgentsService.GetAgentPromptTemplate(a.id),
        exposed: (await AgentsService.GetAgent(a.id)).expose_as_mcp_tool,
      }
    })
    assert.equal(result.empty, 'agent name cannot be empty')
    assert.equal(result.long, 'agent name too long (maximum 100 characters)')
    assert.equal(result.rename, 'agent name too long (maximum 100 characters)')
    assert.equal(result.template, 'prompt template too large: 1048576 bytes (maximum 524288 bytes)')
    assert.equal(result.value, 'variable n must be a number, got "three"')
    assert.equal(result.toolId, 'tool id helper is already used by agent Helper')
    assert.deepEqual(result.listed, ['Counter', 'Helper'])
    assert.deepEqual(result.runs, [])
    assert.equal(result.prompt, 'Count to {{n}}')
    assert.equal(result.exposed, false)
    await page.close()
  })

  it('the run form and the settings say what is wrong and store nothing', async () => {
    const page = await openAgentPage(rig.browser, rig.shell, 'Counter')
    const count = page.locator('[data-testid="run-field"][data-variable="n"] input')
    assert.equal(await count.getAttribute('type'), 'number')
    // A number field holding no number reads as empty: the form tells so instead of running.
    await count.click()
    await page.keyboard.type('1e')
    await page.getByTestId('run-agent').click()
    await page.getByTestId('run-error').getByText('Please enter a number for How far').waitFor()

    await page.locator('[data-subtab="settings"]').click()
    await page.getByTestId('expose-agent').check()
    await page.getByTestId('agent-tool-id').fill('helper')
    await page.getByTestId('agent-exposure-update').click()
    await page.getByTestId('exposure-error').getByText('tool id helper is already used by agent Helper').waitFor()
    await page.getByTestId('agent-tool-id').fill('has space')
    await page.getByTestId('agent-exposure-update').click()
    await page.getByTestId('exposure-error').getByText(/invalid tool id "has space"/).waitFor()

    // A name refused in the edit dialog leaves the stored one.
    await page.getByTestId('edit-agent').click()
    await page.getByTestId('edit-agent-name').fill('')
    await page.getByTestId('edit-agent-save').click()
    await page.getByTestId('edit-agent-dialog').getByText('Agent name is required').waitFor()
    await page.getByTestId('edit-agent-name').fill('z'.repeat(10 * 1024))
    await page.getByTestId('edit-agent-save').click()
    await page.getByTestId('edit-agent-dialog').getByText('Agent name is too long (at most 100 characters)').waitFor()

    const id = (await page.evaluate(() => window.tolvarBindings.cmd.AgentsService.ListAgents())).find((a) => a.name === 'Counter').id
    const config = await readFile(join(await agentsFolder(), id, 'config.yaml'), 'utf8')
    assert.match(config, /name: Counter\n/)
    assert.match(config, /expose_as_mcp_tool: false/)
    assert.deepEqual(await readdir(join(await agentsFolder(), id, 'executions')).catch(() => []), [])
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
