// The recent-conversation lists through tools/devshell: the home list and a project's list,
// both kept open in their tabs, each show their own project's conversations, stay right
// after a project is created and deleted, and take in a conversation another window of the
// same program started, without a reload. Answers come from a fake Ollama server.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { ask, endedTurn, mod, ollamaLine, openChatPage, openShellPage, selectOllamaModel, testRig, until } from './harness.mjs'

const model = 'tiny:latest'

const rig = testRig({
  ollama: {
    model,
    async chat(request, res) {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.end(ollamaLine(model, 'Noted.', { done: true, done_reason: 'stop', prompt_eval_count: 1, eval_count: 1 }))
    },
  },
})

const cards = (page, where) => page.locator(`${where} [data-testid="mru-card"]`)
const home = '[data-testid="recent-conversations"]:visible'
const projectList = '[data-testid="project-details"]:visible'

describe('recent-conversation lists', () => {
  it('each list shows its own project, after a create and a delete, and what another window started', async () => {
    const page = await openChatPage(rig, model)
    await ask(page, 'Remember the default project.')
    await page.locator('[data-role="assistant"]').last().getByText('Noted.').waitFor()
    const first = await endedTurn(page)

    // The home list of a new chat tab holds it.
    await page.keyboard.press(`${mod}+t`)
    await page.locator(`${home} [data-id="${first}"]`).waitFor()

    // A new project's Conversations tab lists nothing, also after the home list was shown again.
    await page.keyboard.press(`${mod}+Shift+P`)
    await page.getByTestId('secondary-sidebar').getByRole('button', { name: 'New Project' }).click()
    await page.getByTestId('project-name-input').fill('Fresh Project')
    await page.getByTestId('project-description-input').fill('Nothing in it yet')
    await page.getByTestId('create-project-submit').click()
    await page.getByTestId('project-header').getByText('Fresh Project').waitFor()
    const projectTab = page.locator('[role="tab"][aria-selected="true"]')
    const projectTabText = (await projectTab.innerText()).trim()
    await page.getByTestId('project-details').getByTestId('mru-list').waitFor({ state: 'attached' })
    assert.equal(await cards(page, projectList).count(), 0)
    await page.locator('[role="tab"]').filter({ hasText: 'New Tab' }).first().click()
    await page.locator(`${home} [data-id="${first}"]`).waitFor()
    await page.locator('[role="tab"]').filter({ hasText: projectTabText }).click()
    await page.getByTestId('project-header').getByText('Fresh Project').waitFor()
    assert.equal(await cards(page, projectList).count(), 0, "the project's list holds no conversation of another project")

    // Deleting the project leaves the home list as it was.
    await page.locator('[data-subtab="settings"]').click()
    await page.getByRole('button', { name: 'Delete Project' }).click()
    await page.getByRole('button', { name: 'Confirm Delete' }).click()
    await page.getByTestId('project-header').waitFor({ state: 'detached' })
    await page.locator('[role="tab"]').filter({ hasText: 'New Tab' }).first().click()
    await page.locator(`${home} [data-id="${first}"]`).waitFor()

    // Another window of the same program starts a conversation.
    const other = await openShellPage(rig.browser, rig.shell)
    await selectOllamaModel(other, model)
    await ask(other, 'Started in the other window.')
    await other.locator('[data-role="assistant"]').last().getByText('Noted.').waitFor()
    const second = await endedTurn(other)
    await other.close()

    // Back in the first window (headless pages all count as focused, so the focus the window
    // gets as the person comes back is given by hand), its list shows it without a reload.
    await page.bringToFront()
    await page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')))
    await page.locator(`${home} [data-id="${second}"]`).waitFor()
    await until(async () => (await cards(page, home).count()) === 2, 'both conversations in the home list')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
