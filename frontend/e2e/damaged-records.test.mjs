// Records that cannot be read are shown, not dropped, through tools/devshell: a
// damaged settings file is named in a notice on the page, a damaged project and a
// damaged tool-server definition are listed with their file and error and can be
// removed from the page, and nothing is rewritten before the user says so.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { mod, openShellPage, resultsDir, testRig } from './harness.mjs'

const brokenProject = 'name: [broken\n'
const brokenServer = 'command: [broken\n'

const rig = testRig({
  shell: {
    prepare: async (base) => {
      await writeFile(join(base, 'user-settings.yaml'), 'setup_completed: [unclosed', { mode: 0o600 })
      await mkdir(join(base, 'projects', 'hand-made'), { recursive: true })
      await writeFile(join(base, 'projects', 'hand-made', 'project.yaml'), brokenProject)
      await mkdir(join(base, 'mcp-servers'), { recursive: true })
      await writeFile(join(base, 'mcp-servers', 'typo.yaml'), brokenServer)
    },
  },
  results: true,
})

describe('damaged records', () => {
  it('tells the page that the settings file was kept beside and the defaults are in use', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const notice = page.getByTestId('startup-notices')
    await notice.waitFor()
    const kept = (await readdir(rig.shell.base)).filter((f) => f.startsWith('user-settings.yaml.damaged-'))
    assert.equal(kept.length, 1)
    assert.equal(await readFile(join(rig.shell.base, kept[0]), 'utf8'), 'setup_completed: [unclosed')
    const text = await notice.innerText()
    assert.ok(text.includes(join(rig.shell.base, 'user-settings.yaml')), text)
    assert.ok(text.includes(join(rig.shell.base, kept[0])), text)
    await notice.getByRole('button', { name: 'Dismiss' }).click()
    await notice.waitFor({ state: 'detached' })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('lists a damaged project with its folder and error and deletes it on request', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.evaluate(() => window.tolvarBindings.cmd.App.CompleteSetup())
    await page.reload()
    await page.locator('[role="tab"]').first().waitFor()
    await page.keyboard.press(`${mod}+Shift+P`)
    const row = page.locator('[data-testid="secondary-sidebar"] [data-testid="damaged-project"]').filter({ hasText: 'hand-made' })
    await row.click()
    const dialog = page.getByTestId('damaged-project-dialog')
    await dialog.waitFor()
    assert.equal(await dialog.getByTestId('damaged-project-path').innerText(), join(rig.shell.base, 'projects', 'hand-made'))
    assert.match(await dialog.getByTestId('damaged-project-error').innerText(), /^failed to parse project file: /)
    await page.screenshot({ path: join(resultsDir, 'damaged-project.png') })
    // Looking changes nothing.
    await dialog.getByRole('button', { name: 'Close' }).click()
    assert.equal(await readFile(join(rig.shell.base, 'projects', 'hand-made', 'project.yaml'), 'utf8'), brokenProject)

    await row.click()
    await dialog.getByTestId('delete-damaged-project').click()
    await dialog.waitFor({ state: 'detached' })
    await row.waitFor({ state: 'detached' })
    assert.equal(existsSync(join(rig.shell.base, 'projects', 'hand-made')), false)
    assert.ok(existsSync(join(rig.shell.base, 'projects', 'default', 'project.yaml')))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('lists a damaged tool-server definition and uninstalls it from its screen', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.locator('[role="tab"]').first().waitFor()
    const panel = page.locator('[data-testid="secondary-sidebar"][data-panel="mcp"]')
    await page.locator('[data-sidebar-button="mcp"]').click()
    const row = panel.locator('[data-panel-item]').filter({ hasText: 'typo' })
    await row.locator('[data-status="damaged"]').waitFor()
    await row.click()
    const details = page.locator('[data-testid="mcp-details"][data-server-id="typo"]')
    await details.getByTestId('mcp-damaged').waitFor()
    assert.equal(await details.getByTestId('mcp-status').innerText(), 'Damaged')
    assert.equal(await details.getByTestId('mcp-damaged-path').innerText(), join(rig.shell.base, 'mcp-servers', 'typo.yaml'))
    assert.match(await details.getByTestId('mcp-damaged-error').innerText(), /^failed to parse server config: /)
    assert.equal(await details.getByTestId('mcp-restart').count(), 0)
    assert.equal(await readFile(join(rig.shell.base, 'mcp-servers', 'typo.yaml'), 'utf8'), brokenServer)

    await details.getByTestId('mcp-uninstall').click()
    await details.getByTestId('mcp-confirm-yes').click()
    await page.getByTestId('mcp-uninstalled-notice').waitFor()
    await row.waitFor({ state: 'detached' })
    assert.equal(existsSync(join(rig.shell.base, 'mcp-servers', 'typo.yaml')), false)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
