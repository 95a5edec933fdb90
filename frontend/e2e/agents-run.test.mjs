// The agent screens on the main road, through tools/devshell and a fake Ollama server on
// 127.0.0.1: an agent made in its tab with a template that declares variables, its run
// form asking for them by type, a run whose answer streams into the tab, and the saved
// run found again and opened after a reload. Light and dark screenshots of the screens.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { agentFolder, enableOllama, mod, ollamaLine, openAgentPage, openShellPage, resultsDir, testRig, until } from './harness.mjs'

const model = 'tiny:latest'

// Holds the second half of an answer back until the test lets it go.
let gate = null

const rig = testRig({
  ollama: {
    model,
    async chat(request, res) {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(ollamaLine(model, 'Steam **rises** ', { done: false }))
      if (gate) await gate.promise
      res.write(ollamaLine(model, 'over the cup.', { done: false }))
      res.end(ollamaLine(model, '', { done: true, done_reason: 'stop', prompt_eval_count: 21, eval_count: 7 }))
    },
  },
  results: true,
})

function hold() {
  let release
  const promise = new Promise((ok) => (release = ok))
  gate = { promise, release }
  return () => {
    gate = null
    release()
  }
}

const template = 'Write a haiku about {{topic}}.\n{{#if formal}}Be formal.{{/if}}\nLines: {{lines}}\n{{notes}}'

describe('agent screens over the real back end', () => {
  let agentId

  it('creates an agent whose template declares variables, and runs it with the answer streaming in', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await enableOllama(page, rig.ollama.url)
    await page.reload()
    await page.locator('[role="tab"]').first().waitFor()

    await page.keyboard.press(`${mod}+Shift+A`)
    await page.getByTestId('secondary-sidebar').getByRole('button', { name: 'New Agent' }).click()
    const form = page.getByTestId('create-agent')
    await form.getByText('Create New Agent').waitFor()
    // The new-agent template's own two variables are offered at once.
    await form.locator('[data-testid="variable-item"][data-variable="description"]').waitFor()
    await page.getByTestId('agent-name-input').fill('Tea Poet')
    await page.getByTestId('agent-description-input').fill('Writes short poems about drinks')
    await page.getByTestId('agent-template-input').fill(template)
    const items = form.getByTestId('variable-item')
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="create-agent"] [data-testid="variable-item"]').length === 4)
    assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.dataset.variable).sort()), ['formal', 'lines', 'notes', 'topic'])
    const item = (name) => form.locator(`[data-testid="variable-item"][data-variable="${name}"]`)
    await item('topic').locator('[data-role="description"]').fill('Topic of the poem')
    await item('formal').locator('[data-role="type"]').selectOption('boolean')
    await item('formal').locator('[data-role="required"]').uncheck()
    await item('lines').locator('[data-role="type"]').selectOption('number')
    await item('lines').locator('[data-role="default"]').fill('3')
    await item('notes').locator('[data-role="required"]').uncheck()
    await page.getByTestId('create-agent-submit').click()

    await page.getByTestId('agent-header').getByText('Tea Poet').waitFor()
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').innerText(), 'Tea Poet')
    await page.keyboard.press(`${mod}+Shift+A`)
    await page.getByTestId('secondary-sidebar').getByText('Tea Poet').waitFor()
    await page.keyboard.press(`${mod}+Shift+A`)
    const agents = await page.evaluate(() => window.tolvarBindings.cmd.AgentsService.ListAgents())
    assert.equal(agents.length, 1)
    agentId = agents[0].id
    assert.deepEqual(
      agents[0].variables.map((v) => [v.name, v.type, v.required, v.default_value ?? '']).sort(),
      [['formal', 'boolean', false, ''], ['lines', 'number', true, '3'], ['notes', 'string', false, ''], ['topic', 'string', true, '']],
    )
    assert.equal(await readFile(join(await agentFolder(rig.shell.base, agentId), 'prompt.md'), 'utf8'), template)

    // The model: the fake Ollama server's one model.
    await page.locator('[data-subtab="settings"]').click()
    const select = page.getByTestId('agent-model-select')
    await select.locator('option', { hasText: 'tiny' }).waitFor({ state: 'attached' })
    const value = await select.locator('option', { hasText: 'tiny' }).getAttribute('value')
    await select.selectOption(value)
    await page.getByTestId('agent-model-update').click()
    await until(
      () => page.evaluate(async ({ id, value }) => (await window.tolvarBindings.cmd.AgentsService.GetAgent(id)).model === value, { id: agentId, value }),
      'the model to be saved',
    )

    // The run form asks for each variable by its type.
    await page.locator('[data-subtab="run"]').click()
    const field = (name) => page.locator(`[data-testid="run-field"][data-variable="${name}"]`)
    assert.equal(await field('topic').locator('input').getAttribute('type'), 'text')
    assert.equal(await field('formal').locator('input').getAttribute('type'), 'checkbox')
    assert.equal(await field('lines').locator('input').getAttribute('type'), 'number')
    assert.equal(await field('lines').locator('input').inputValue(), '3')
    assert.match(await field('topic').innerText(), /Topic of the poem\*/)

    // A required value left empty stops the run before anything is sent.
    await field('lines').locator('input').fill('')
    await page.getByTestId('run-agent').click()
    await page.getByTestId('run-error').getByText('Please provide a value for Topic of the poem').waitFor()
    assert.equal(rig.ollama.requests.length, 0)

    await field('topic').locator('input').fill('green tea')
    await field('formal').locator('input').check()
    await field('lines').locator('input').fill('5')
    const release = hold()
    await page.getByTestId('run-agent').click()
    // Live: the first half is shown while the run still waits, the button is off.
    await page.getByTestId('run-result').getByText('Steam rises').waitFor()
    await page.getByTestId('run-waiting').waitFor()
    assert.equal(await page.getByTestId('run-agent').isDisabled(), true)
    release()
    await page.getByTestId('run-result').getByText('Steam rises over the cup.').waitFor()
    await page.getByTestId('run-waiting').waitFor({ state: 'detached' })
    await page.getByTestId('run-result').locator('strong', { hasText: 'rises' }).waitFor()
    await page.getByTestId('run-result').getByText('Input: 21 tokens').waitFor()
    await page.getByTestId('previous-results-tab').locator('[data-role="count"]', { hasText: '1' }).waitFor()

    const user = rig.ollama.requests[0].messages.filter((m) => m.role === 'user').at(-1)
    assert.equal(user.content, 'Write a haiku about green tea.\nBe formal.\nLines: 5\n')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('finds the saved run after a reload, opens it again and reruns it with its values', async () => {
    const page = await openAgentPage(rig.browser, rig.shell, 'Tea Poet')
    await page.getByTestId('previous-results-tab').click()
    const entry = page.getByTestId('history-entry')
    await entry.waitFor()
    assert.equal(await entry.count(), 1)
    assert.match(await entry.locator('[data-role="age"]').innerText(), /^Today at /)
    assert.match(await entry.locator('[data-role="variables"]').innerText(), /formal:\s*true\s+lines:\s*5\s+notes:\s+\+1 more/)
    await entry.getByRole('button', { name: '+1 more' }).click()
    assert.match(await entry.locator('[data-role="variables"]').innerText(), /topic:\s*green tea\s+Show less/)
    await entry.locator('[data-role="toggle"]').click()
    await entry.getByTestId('agent-response').getByText('Steam rises over the cup.').waitFor()
    await entry.getByText(`Model: ${model}`).waitFor()
    await entry.locator('[data-role="rerun"]').click()
    await page.getByTestId('run-form').locator('[data-role="prefilled"]').waitFor()
    assert.equal(await page.locator('[data-testid="run-field"][data-variable="topic"] input').inputValue(), 'green tea')
    assert.equal(await page.locator('[data-testid="run-field"][data-variable="formal"] input').isChecked(), true)

    const dir = await agentFolder(rig.shell.base, agentId)
    const runs = await readdir(join(dir, 'executions'))
    assert.equal(runs.length, 1)
    assert.match(await readFile(join(dir, 'executions', runs[0]), 'utf8'), /text: Steam \*\*rises\*\* over the cup\./)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  for (const dark of [false, true]) {
    it(`the agent screens in the ${dark ? 'dark' : 'light'} theme (screenshots)`, async () => {
      const theme = dark ? 'dark' : 'light'
      const page = await openAgentPage(rig.browser, rig.shell, 'Tea Poet', { darkMode: dark })
      await page.locator('[data-testid="run-field"][data-variable="topic"] input').fill('oolong')
      await page.getByTestId('run-agent').click()
      await page.getByTestId('run-result').getByText('Steam rises over the cup.').waitFor()
      await page.screenshot({ path: join(resultsDir, `agents-run-${theme}.png`) })
      await page.getByTestId('previous-results-tab').click()
      await page.getByTestId('history-entry').first().locator('[data-role="toggle"]').click()
      await page.screenshot({ path: join(resultsDir, `agents-history-${theme}.png`) })
      await page.locator('[data-subtab="template"]').click()
      await page.getByTestId('agent-template-input').waitFor()
      await page.getByTestId('variables-view').click()
      await page.getByTestId('variables-editor').waitFor()
      await page.screenshot({ path: join(resultsDir, `agents-variables-${theme}.png`) })
      await page.locator('[data-subtab="settings"]').click()
      await page.getByTestId('expose-agent').check()
      await page.screenshot({ path: join(resultsDir, `agents-settings-${theme}.png`) })
      await page.keyboard.press(`${mod}+Shift+A`)
      await page.getByTestId('secondary-sidebar').getByRole('button', { name: 'New Agent' }).click()
      await page.getByTestId('agent-template-input').fill('Hi {{name}}, {{#if urgent}}now{{/if')
      await page.getByTestId('template-error').waitFor()
      await page.screenshot({ path: join(resultsDir, `agents-create-${theme}.png`) })
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }
})
