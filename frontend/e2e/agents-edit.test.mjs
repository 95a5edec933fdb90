// Changing an agent in its tab, through tools/devshell (the real back end): its template
// and variables, its own memories and instructions, its tool selection, its exposure as a
// tool (offered then in a project's "MCP Tools"), and its deletion with the question first.
import { before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { addText, agentFolder, hangLimitMs, markdownTexts, mod, openAgentPage, openShellPage, testRig, until } from './harness.mjs'

const rig = testRig()

describe('changing an agent over the real back end', () => {
  let agent

  before(async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    agent = await page.evaluate(async () => {
      const { App, AgentsService } = window.tolvarBindings.cmd
      await App.CompleteSetup()
      return AgentsService.CreateAgent('Reviewer', 'Reviews pull requests')
    })
    await page.close()
  })

  it('edits the name, the template with its variables, and the agent\'s own memories and instructions', async () => {
    const page = await openAgentPage(rig.browser, rig.shell, 'Reviewer')

    await page.getByTestId('edit-agent').click()
    await page.getByTestId('edit-agent-name').fill('Code Reviewer')
    await page.getByTestId('edit-agent-save').click()
    await page.getByTestId('edit-agent-dialog').waitFor({ state: 'detached' })
    await page.getByTestId('agent-header').getByText('Code Reviewer').waitFor()
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').innerText(), 'Code Reviewer')

    await page.locator('[data-subtab="template"]').click()
    const input = page.getByTestId('agent-template-input')
    assert.equal(await input.inputValue(), '# {{name}}\n\n{{description}}\n\n')
    // A template that does not parse says where, and is not saved.
    await input.fill('Review {{diff}} for {{#if strict}}every nit')
    const error = page.getByTestId('template-error')
    await error.waitFor()
    assert.match(await error.locator('[data-role="where"]').innerText(), /^Line 1, column \d+:/)
    await page.getByTestId('save-template').click()
    await page.getByTestId('template-save-error').getByText('Fix the template before saving').waitFor()
    const dir = await agentFolder(rig.shell.base, agent.id)
    assert.equal(await readFile(join(dir, 'prompt.md'), 'utf8'), '# {{name}}\n\n{{description}}\n\n')

    await input.fill('Review {{diff}}.\n{{#if strict}}Point out every nit.{{/if}}')
    await error.waitFor({ state: 'detached' })
    await page.getByTestId('variables-view').locator('[data-role="count"]', { hasText: '2' }).waitFor()
    await page.getByTestId('variables-view').click()
    const strict = page.locator('[data-testid="variable-item"][data-variable="strict"]')
    await strict.locator('[data-role="type"]').selectOption('boolean')
    await strict.locator('[data-role="description"]').fill('Strict review')
    await page.locator('[data-testid="variable-item"][data-variable="diff"] [data-role="type"]').selectOption('text')
    await page.getByTestId('save-template').click()
    await page.getByTestId('save-template').getByText('Saved').waitFor()
    assert.equal(await readFile(join(dir, 'prompt.md'), 'utf8'), 'Review {{diff}}.\n{{#if strict}}Point out every nit.{{/if}}')
    const config = await readFile(join(dir, 'config.yaml'), 'utf8')
    assert.match(config, /name: Code Reviewer/)
    assert.match(config, /name: strict\n\s+description: Strict review\n\s+required: true\n\s+type: boolean/)
    // The run form follows: a text area for the text variable, a box for the boolean one.
    await page.locator('[data-subtab="run"]').click()
    await page.locator('[data-testid="run-field"][data-variable="diff"] textarea').waitFor()
    await page.locator('[data-testid="run-field"][data-variable="strict"] input[type="checkbox"]').waitFor()

    await page.locator('[data-subtab="context"]').click()
    await page.getByTestId('memory-section').getByText('No memories added yet').waitFor()
    await addText(page, 'memory-section', 'Add Memory', 'The team writes **C++23**')
    await addText(page, 'instruction-section', 'Add Instruction', 'Quote the line you mean.')
    await page.getByTestId('memory-item').getByText('The team writes C++23').waitFor()
    await page.getByTestId('instruction-item').getByText('Quote the line you mean.').waitFor()
    const texts = await markdownTexts(join(dir, 'context'))
    assert.ok(texts.includes('The team writes **C++23**'), `memory file under ${dir}`)
    assert.ok(texts.includes('Quote the line you mean.'))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('selects tools, exposes the agent, sees it offered in a project, then deletes it after the question', async () => {
    const page = await openAgentPage(rig.browser, rig.shell, 'Code Reviewer')

    await page.locator('[data-subtab="mcp_tools"]').click()
    const tools = page.getByTestId('mcp-tools-section')
    await tools.getByText('Select which MCP tools are enabled for this agent').waitFor()
    const group = tools.locator('[data-testid="tool-group"][data-group="tolvar_context"]')
    await group.getByRole('button').click()
    const box = group.locator('[data-role="tool-box"]').first()
    const toolName = await box.getAttribute('data-tool')
    await box.check()
    const dir = await agentFolder(rig.shell.base, agent.id)
    await until(
      () =>
        page.evaluate(
          async ({ id, toolName }) => (await window.tolvarBindings.cmd.AgentsService.GetAgentMCPToolSelection(id)).selected_tools.includes(toolName),
          { id: agent.id, toolName },
        ),
      'the tool selection to be saved',
    )
    assert.match(await readFile(join(dir, 'config.yaml'), 'utf8'), new RegExp(`selected_mcp_tools:\\n\\s+- ${toolName.replace('.', '\\.')}`))

    await page.locator('[data-subtab="settings"]').click()
    await page.getByTestId('expose-agent').check()
    // The proposed tool id comes from the back end after the tab opens.
    await page.locator('[data-role="default-tool-id"]', { hasText: 'Default: code_reviewer' }).waitFor()
    assert.equal(await page.getByTestId('agent-tool-id').inputValue(), 'code_reviewer')
    assert.equal(await page.getByTestId('agent-tool-description').inputValue(), 'Reviews pull requests')
    await page.getByTestId('agent-tool-id').fill('pr_reviewer')
    await page.getByTestId('agent-exposure-update').click()
    await page.getByTestId('agent-exposure-update').getByText('Updated').waitFor()
    assert.match(await readFile(join(dir, 'config.yaml'), 'utf8'), /expose_as_mcp_tool: true\nmcp_tool_settings:\n\s+tool_id: pr_reviewer/)

    // Offered to the default project's models under its tool id.
    await page.keyboard.press(`${mod}+Shift+P`)
    await page.locator('[data-testid="secondary-sidebar"] [data-panel-index="1"]').click()
    await page.getByTestId('project-header').waitFor()
    // The agent tools server takes up the change from its event, so the list may need a second look.
    const projectTools = page.getByTestId('mcp-tools-section')
    const offered = projectTools.locator('[data-testid="tool-group"][data-group="tolvar_agents"] [data-role="tool-box"][data-tool="tolvar_agents.pr_reviewer"]')
    const giveUp = Date.now() + hangLimitMs
    for (;;) {
      await page.locator('[data-subtab="mcp_tools"]').click()
      await projectTools.getByText('Enable all MCP tools').waitFor()
      if (await projectTools.getByTestId('enable-all-tools').isChecked()) await projectTools.getByTestId('enable-all-tools').uncheck()
      const agentsGroup = projectTools.locator('[data-testid="tool-group"][data-group="tolvar_agents"]')
      if ((await agentsGroup.count()) > 0) {
        await agentsGroup.getByRole('button').click()
        if ((await offered.count()) > 0) break
      }
      assert.ok(Date.now() < giveUp, 'the exposed agent is offered as a tool')
      await page.waitForTimeout(500)
      await page.locator('[data-subtab="settings"]').click()
    }

    // Back in the agent's tab: the question first, then it goes with its tab and entry.
    await page.locator('[role="tab"]', { hasText: 'Code Reviewer' }).click()
    await page.getByTestId('delete-agent').click()
    await page.getByText('Are you sure you want to delete this agent? This action cannot be undone.').waitFor()
    await page.getByRole('button', { name: 'Cancel' }).click()
    assert.ok(await agentFolder(rig.shell.base, agent.id), 'cancel keeps the agent')
    await page.getByTestId('delete-agent').click()
    await page.getByTestId('confirm-delete-agent').click()
    await page.locator('[role="tab"]', { hasText: 'Code Reviewer' }).waitFor({ state: 'detached' })
    assert.equal(await agentFolder(rig.shell.base, agent.id), undefined)
    await page.keyboard.press(`${mod}+Shift+A`)
    await page.getByTestId('secondary-sidebar').getByRole('button', { name: 'New Agent' }).waitFor()
    assert.equal(await page.locator('[data-testid="secondary-sidebar"] [data-panel-index]').filter({ hasText: 'Code Reviewer' }).count(), 0)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
