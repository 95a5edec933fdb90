// Projects on the main road, through tools/devshell (the real back end): a project is
// created in its tab, gets a memory, an instruction and a context folder, and a fresh
// page lists them again from the project's files.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { launchBrowser, mod, openShellPage, resultsDir, startDevshell } from './harness.mjs'

let shell
let browser

before(async () => {
  shell = await startDevshell()
  browser = await launchBrowser()
  await mkdir(resultsDir, { recursive: true })
  await mkdir(join(shell.base, 'notes'), { recursive: true })
})

after(async () => {
  await browser?.close()
  await shell?.stop()
})

async function openProject(page, name) {
  await page.keyboard.press(`${mod}+Shift+P`)
  await page.locator('[data-testid="secondary-sidebar"] [data-panel-index]').filter({ hasText: name }).click()
  await page.getByTestId('project-header').getByText(name).waitFor()
}

async function addText(page, section, button, text) {
  await page.getByTestId(section).getByRole('button', { name: button }).click()
  await page.getByTestId('editor-textarea').fill(text)
  await page.getByTestId('editor-save').click()
  await page.getByTestId('markdown-editor').waitFor({ state: 'detached' })
}

describe('projects over the real back end', () => {
  const name = 'Garden Planner'
  const folder = () => join(shell.base, 'notes')

  it('creates a project and adds a memory, an instruction and a folder to its context', async () => {
    const page = await openShellPage(browser, shell)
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
    const page = await openShellPage(browser, shell)
    await page.locator('[role="tab"]').first().waitFor()
    await openProject(page, name)
    await page.locator('[data-subtab="context"]').click()
    await page.getByTestId('memory-item').getByText('Tomatoes go in the south bed').waitFor()
    await page.getByTestId('instruction-item').getByText('Answer in metric units.').waitFor()
    const item = page.getByTestId('context-folder-item')
    await item.getByText(folder()).waitFor()
    assert.match(await item.innerText(), /Updated just now/)

    const projects = join(shell.base, 'data', 'projects')
    const found = []
    for (const entry of await readdir(shell.base, { recursive: true, withFileTypes: true })) {
      if (entry.isFile() && entry.name.endsWith('.md')) found.push(await readFile(join(entry.parentPath, entry.name), 'utf8'))
    }
    assert.ok(found.some((t) => t.includes('**Tomatoes** go in the *south* bed')), `memory file under ${projects}`)
    assert.ok(found.some((t) => t.includes('Answer in metric units.')))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  for (const dark of [false, true]) {
    it(`the context screen in the ${dark ? 'dark' : 'light'} theme (screenshots)`, async () => {
      const page = await openShellPage(browser, shell, { darkMode: dark })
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
