// Projects on the main road, through tools/devshell (the real back end): a project is
// created in its tab, gets a memory, an instruction and a context folder, and a fresh
// page lists them again from the project's files.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { addText, markdownTexts, mod, openShellPage, resultsDir, testRig } from './harness.mjs'

const rig = testRig({
  results: true,
  afterStart: ({ shell }) => mkdir(join(shell.base, 'notes'), { recursive: true }),
})

async function openProject(page, name) {
  await page.keyboard.press(`${mod}+Shift+P`)
  await page.locator('[data-testid="secondary-sidebar"] [data-panel-index]').filter({ hasText: name }).click()
  await page.getByTestId('project-header').getByText(name).waitFor()
}

describe('projects over the real back end', () => {
  const name = 'Garden Planner'
  const folder = () => join(rig.shell.base, 'notes')

  it('creates a project and adds a memory, an instruction and a folder to its context', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.evaluate(() => window.tolvarBindings.cmd.App.CompleteSetup())
    await page.reload()
    await page.locator('[role="tab"]').first().waitFor()
    await page.keyboard.press(`${mod}+Shift+P`)
    await page.getByTestId('secondary-sidebar').getByRole('button', { name: 'New Project' }).click()
    await page.getByTestId('project-name-input').fill('ab')
    await page.getByTestId('create-project-submit').click()
    await page.getByText('Project name must be at least 3 characters').waitFor()
    await page.getByTestId('project-name-input').fill(name)
    await page.getByTestId('project-description-input').fill('Beds, seeds and the watering plan')
    await page.getByTestId('create-project-submit').click()
    await page.getByTestId('project-header').getByText(name).waitFor()
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').innerText(), name)

    await page.locator('[data-subtab="context"]').click()
    await page.getByTestId('memory-section').getByText('No memories added yet').waitFor()
    await addText(page, 'memory-section', 'Add Memory', '**Tomatoes** go in the *south* bed')
    await addText(page, 'instruction-section', 'Add Instruction', 'Answer in metric units.')
    await page.getByTestId('memory-item').getByText('Tomatoes go in the south bed').waitFor()

    await page.getByTestId('context-folders').getByRole('button', { name: 'Add Folder' }).click()
    await page.getByTestId('folder-path-input').fill(folder())
    await page.locator('[data-testid="folder-next"]:not([disabled])').click()
    await page.locator('[data-testid="token-estimate"] [data-role="tokens"]').waitFor()
    await page.locator('[data-testid="folder-save"]:not([disabled])').click()
    await page.getByTestId('context-folder-dialog').waitFor({ state: 'detached' })
    await page.getByTestId('context-folder-item').getByText('Load as Required').waitFor()
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('lists them again on a fresh page, from the stored files', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.locator('[role="tab"]').first().waitFor()
    await openProject(page, name)
    await page.locator('[data-subtab="context"]').click()
    await page.getByTestId('memory-item').getByText('Tomatoes go in the south bed').waitFor()
    await page.getByTestId('instruction-item').getByText('Answer in metric units.').waitFor()
    const item = page.getByTestId('context-folder-item')
    await item.getByText(folder()).waitFor()
    assert.match(await item.innerText(), /Updated just now/)

    const projects = join(rig.shell.base, 'data', 'projects')
    const found = await markdownTexts(rig.shell.base)
    assert.ok(found.some((t) => t.includes('**Tomatoes** go in the *south* bed')), `memory file under ${projects}`)
    assert.ok(found.some((t) => t.includes('Answer in metric units.')))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  for (const dark of [false, true]) {
    it(`the context screen in the ${dark ? 'dark' : 'light'} theme (screenshots)`, async () => {
      const page = await openShellPage(rig.browser, rig.shell, { darkMode: dark })
      await page.locator('[role="tab"]').first().waitFor()
      await openProject(page, name)
      await page.keyboard.press('Escape')
      await page.locator('[data-subtab="context"]').click()
      await page.getByTestId('context-folder-item').waitFor()
      const theme = dark ? 'dark' : 'light'
      await page.screenshot({ path: join(resultsDir, `projects-context-${theme}.png`) })
      await page.getByTestId('memory-item').getByTitle('Edit memory').click()
      await page.getByTestId('editor-textarea').waitFor()
      await page.screenshot({ path: join(resultsDir, `projects-editor-${theme}.png`) })
      await page.getByTestId('editor-close').click()
      await page.getByTestId('context-folder-item').click()
      await page.locator('[data-testid="folder-next"]:not([disabled])').click()
      await page.locator('[data-testid="token-estimate"] [data-role="tokens"]').waitFor()
      await page.screenshot({ path: join(resultsDir, `projects-folder-${theme}.png`) })
      await page.keyboard.press('Escape')
      await page.locator('[data-subtab="mcp_tools"]').click()
      await page.getByTestId('mcp-tools-section').waitFor()
      await page.locator('[data-subtab="settings"]').click()
      await page.getByTestId('danger-zone').waitFor()
      await page.screenshot({ path: join(resultsDir, `projects-settings-${theme}.png`) })
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }
})
