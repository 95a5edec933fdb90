// Tool servers follow the user while the program runs, through tools/devshell: the setup
// wizard's filesystem server runs at once (no restart of the shell) and a model (a fake
// Ollama server) calls its read_file tool; a server added with a wrong command is shown
// failed with its reason in the form, the sidebar and its details, and once its command is
// mended in Settings and it is restarted it runs with the tools of npm's reference server.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  ask,
  frontendDir,
  openShellPage,
  passWizardOllamaStep,
  passWizardWithFolder,
  readsFileOnce,
  reloadShellPage,
  selectOllamaModel,
  testRig,
  until,
} from './harness.mjs'

const model = 'tiny:latest'
const fileText = 'The ferry leaves from pier four at noon.'
const everything = join(frontendDir, '..', 'tests', 'peers', 'node_modules', '.bin', 'mcp-server-everything')
const wrongCommand = 'mcp-weather-servr'

let folder

const rig = testRig({
  async beforeStart() {
    assert.ok(existsSync(everything), `${everything} missing: run scripts/install-deps`)
    folder = await mkdtemp(join(tmpdir(), 'tolvar-mcp-live-'))
    await mkdir(join(folder, 'notes'), { recursive: true })
    await writeFile(join(folder, 'notes', 'ferry.md'), fileText + '\n')
  },
  // Asks for the file once; with the tool's answer in the history, says what it read.
  ollama: { model, chat: readsFileOnce(model, () => join(folder, 'notes', 'ferry.md')) },
  async afterStop() {
    if (folder) await rm(folder, { recursive: true, force: true })
  },
})

const servers = (page) => page.evaluate(() => window.tolvarBindings.cmd.App.GetMCPServersList())
const sidebarEntry = (page, name) => page.locator('[data-testid="secondary-sidebar"] [data-panel-item]').filter({ hasText: name })
// A click outside the open panel (Create, a tab's buttons) closes it over 200 ms; while it
// shrinks it still counts as visible, so wait until it is gone before opening it again.
async function reopenToolsPanel(page) {
  await page.getByTestId('secondary-sidebar').waitFor({ state: 'detached' })
  await page.locator('[data-sidebar-button="mcp"]').click()
}

describe('tool servers while the program runs', () => {
  it("the wizard's filesystem server runs at once and a model calls its tool", async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await passWizardOllamaStep(page, rig.ollama.url)
    await passWizardWithFolder(page, folder)

    // The same shell, never restarted: the sidebar shows the server running with its tools.
    await page.locator('[data-sidebar-button="mcp"]').click()
    const entry = sidebarEntry(page, 'Filesystem')
    await entry.locator('[data-role="status-dot"][data-status="running"]').waitFor({ timeout: 60_000 })
    await entry.click()
    await page.getByTestId('mcp-details').locator('[data-tool="read_file"]').waitFor()
    assert.equal(await page.getByTestId('mcp-status').innerText(), 'Running')
    // Every tool offered to a model is one a call reaches.
    const offered = await page.evaluate(() => window.tolvarBindings.cmd.App.GetAllMCPTools())
    assert.ok(offered.some((t) => t.name === 'filesystem_read_file'), JSON.stringify(offered.map((t) => t.name)))

    await page.evaluate(async () => {
      const { App, ProjectsService } = window.tolvarBindings.cmd
      await App.RefreshOllamaModels()
      await ProjectsService.UpdateProjectMCPToolSelection({ project_id: 'default', enable_all_tools: false, selected_tools: ['filesystem.read_file'] })
    })
    await reloadShellPage(page)
    await selectOllamaModel(page, model)
    await ask(page, 'When does the ferry leave?')
    await page.locator('[data-role="assistant"]').last().getByText(`The file says: ${fileText}`).waitFor()
    assert.deepEqual(rig.ollama.requests[0].tools.map((t) => t.function.name), ['filesystem_read_file'])
    assert.equal(rig.ollama.requests[1].messages.find((m) => m.role === 'tool').content.trim(), fileText)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('a wrong command is shown failed with its reason, then mended in Settings and running after Restart', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.locator('[data-sidebar-button="mcp"]').click()
    await page.locator('[data-testid="secondary-sidebar"] [data-panel-item]').filter({ hasText: 'New MCP Server' }).click()
    await page.getByTestId('mcp-form-name').fill('Weather')
    await page.getByTestId('mcp-form-command').fill(wrongCommand)
    await page.getByTestId('mcp-form-create').click()

    // The form tells the failure of the server it made, not that the name is taken.
    const reason = `executable file not found in $PATH: ${wrongCommand}`
    await page.getByTestId('mcp-saved-not-started').waitFor()
    assert.equal(await page.getByTestId('mcp-saved-reason').innerText(), reason)
    assert.equal(await page.getByTestId('mcp-form-problems').count(), 0)
    const listed = (await servers(page)).weather
    assert.equal(listed.status, 'failed')
    assert.equal(listed.error, reason)
    // It never ran, so no log file is named.
    assert.equal(listed.logFile, undefined)

    await reopenToolsPanel(page)
    const entry = sidebarEntry(page, 'Weather')
    await entry.locator('[data-role="status-dot"][data-status="failed"]').waitFor()
    assert.equal(await entry.locator('[data-role="status-reason"]').innerText(), `Failed: ${reason}`)

    await page.getByTestId('mcp-open-saved').click()
    const details = page.getByTestId('mcp-details')
    await details.getByTestId('mcp-failure-reason').getByText(reason).waitFor()
    assert.equal(await details.getByTestId('mcp-status').innerText(), 'Failed')
    assert.equal(await details.getByTestId('mcp-log-hint').count(), 0)

    // Mended in Settings, then restarted by hand.
    await details.getByTestId('mcp-subtab-settings').click()
    await details.getByTestId('edit-command').fill(everything)
    await details.getByTestId('edit-save').click()
    await details.getByTestId('mcp-subtab-details').click()
    await details.getByTestId('mcp-restart').click()
    await details.locator('[data-tool="echo"]').waitFor({ timeout: 60_000 })
    await until(async () => (await details.getByTestId('mcp-status').innerText()) === 'Running', 'the Running badge', 60)
    assert.equal(await details.getByTestId('mcp-failure').count(), 0)
    assert.equal(await details.getByTestId('mcp-action-error').count(), 0)
    await reopenToolsPanel(page)
    await entry.locator('[data-role="status-dot"][data-status="running"]').waitFor()
    const after = (await servers(page)).weather
    assert.equal(after.status, 'running')
    assert.equal(after.error, undefined)
    const offered = await page.evaluate(() => window.tolvarBindings.cmd.App.GetAllMCPTools())
    assert.ok(offered.some((t) => t.name === 'weather_echo'))
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
