// The built-in filesystem tool server through tools/devshell: the setup wizard's
// filesystem step allows a folder, the next start runs the server (the sidebar shows it
// running), and a chat turn in a project whose folder is listed "load as required" reads
// one of its files through filesystem_read_file: the fake Ollama model asks for it and
// the file's text comes back to the model in the next request.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  ask,
  mod,
  openShellPage,
  passWizardOllamaStep,
  passWizardWithFolder,
  readsFileOnce,
  reloadShellPage,
  resultsDir,
  selectOllamaModel,
  startDevshell,
  testRig,
  until,
} from './harness.mjs'

const model = 'tiny:latest'
const fileText = 'The harbour opens at seven; bring the blue ledger.'

let base
let folder

// The shell starts in the tests, on `base`.
const rig = testRig({
  async beforeStart() {
    base = await mkdtemp(join(tmpdir(), 'tolvar-fs-e2e-'))
    folder = join(base, 'project files')
    await mkdir(join(folder, 'notes'), { recursive: true })
    await writeFile(join(folder, 'notes', 'harbour.md'), fileText + '\n')
  },
  // The model asks for the file once; with the tool's answer in the history it says what it read.
  ollama: { model, chat: readsFileOnce(model, () => join(folder, 'notes', 'harbour.md')) },
  shell: false,
  results: true,
  async afterStop() {
    if (base) await rm(base, { recursive: true, force: true })
  },
})

describe('the built-in filesystem server', () => {
  it('the wizard\'s filesystem step writes a definition that starts with the next start', async () => {
    rig.shell = await startDevshell({ base })
    const page = await openShellPage(rig.browser, rig.shell)
    await passWizardOllamaStep(page, rig.ollama.url)
    await passWizardWithFolder(page, folder)
    await page.close()

    const definition = await readFile(join(base, 'mcp-servers', 'filesystem.yaml'), 'utf8')
    assert.match(definition, /type: built-in/)
    assert.match(definition, /^command: "?\/\S*\/mcp_servers\/filesystem"?$/m)
    assert.ok(definition.includes(`MCP_ALLOWED_DIRS: ${folder}`) || definition.includes(`MCP_ALLOWED_DIRS: "${folder}"`), definition)

    await rig.shell.stop()
    rig.shell = await startDevshell({ base })
    const again = await openShellPage(rig.browser, rig.shell)
    await again.locator('[data-sidebar-button="mcp"]').click()
    const entry = again.locator('[data-testid="secondary-sidebar"] [data-panel-item]').filter({ hasText: 'Filesystem' })
    await entry.locator('[data-role="status-dot"][data-status="running"]').waitFor()
    await entry.click()
    const details = again.getByTestId('mcp-details')
    await details.locator('[data-tool="read_file"]').waitFor()
    assert.equal(await details.getByTestId('mcp-status').innerText(), 'Running')
    assert.equal(await details.getByTestId('mcp-uninstall').count(), 0)
    await details.getByTestId('mcp-builtin-note').waitFor()
    for (const dark of [false, true]) {
      await again.evaluate((d) => {
        localStorage.setItem('tolvar-dark-mode', String(d))
      }, dark)
      await reloadShellPage(again)
      await again.locator('[data-sidebar-button="mcp"]').click()
      await again.locator('[data-testid="secondary-sidebar"] [data-panel-item]').filter({ hasText: 'Filesystem' }).click()
      await again.getByTestId('mcp-details').locator('[data-tool="read_file"]').waitFor()
      await again.screenshot({ path: join(resultsDir, `mcp-filesystem-${dark ? 'dark' : 'light'}.png`), animations: 'disabled' })
    }
    assert.deepEqual(again.errors, [])
    await again.close()
  })

  it('a turn in a project with a "load as required" folder reads a file through filesystem_read_file', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.evaluate(async (path) => {
      const { App, ProjectsService } = window.tolvarBindings.cmd
      await App.RefreshOllamaModels()
      await ProjectsService.AddContextFolder('default', path, 1, { include_patterns: [], exclude_patterns: [] })
    }, folder)
    // Two of the server's tools picked in the project's "MCP Tools" sub-tab.
    await page.keyboard.press(`${mod}+Shift+P`)
    await page.locator('[data-testid="secondary-sidebar"] [data-panel-item]').filter({ hasText: 'default' }).click()
    await page.getByTestId('project-header').waitFor()
    await page.locator('[data-subtab="mcp_tools"]').click()
    const tools = page.getByTestId('mcp-tools-section')
    await tools.getByTestId('enable-all-tools').waitFor()
    if (await tools.getByTestId('enable-all-tools').isChecked()) await tools.getByTestId('enable-all-tools').uncheck()
    const group = tools.locator('[data-testid="tool-group"][data-group="filesystem"]')
    await group.getByRole('button').click()
    for (const tool of ['filesystem.read_file', 'filesystem.list_directory']) {
      await group.locator(`[data-role="tool-box"][data-tool="${tool}"]`).check()
    }
    await until(
      () =>
        page.evaluate(async () => {
          const s = await window.tolvarBindings.cmd.ProjectsService.GetProjectMCPToolSelection('default')
          return !s.enable_all_tools && [...(s.selected_tools ?? [])].sort().join() === 'filesystem.list_directory,filesystem.read_file'
        }),
      'the tool selection to be saved',
    )
    await reloadShellPage(page)
    await selectOllamaModel(page, model)
    await ask(page, 'What do my harbour notes say?')
    await page.locator('[data-role="assistant"]').last().getByText(`The file says: ${fileText}`).waitFor()

    assert.equal(rig.ollama.requests.length, 2)
    const [first, second] = rig.ollama.requests
    // Only the selected tools are offered, under the names the context text gives.
    assert.deepEqual(first.tools.map((t) => t.function.name).sort(), ['filesystem_list_directory', 'filesystem_read_file'])
    assert.match(JSON.stringify(first.messages), /filesystem_read_file/)
    assert.match(JSON.stringify(first.messages), /harbour\.md/)
    assert.equal(second.messages.find((m) => m.role === 'tool').content.trim(), fileText)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
