// The tool-server screens over the real back end, run inside a private keyring
// (tests/support/run-with-keyring): a server added from "New MCP Server" with a secret
// variable keeps the secret in the keyring, out of its definition and out of everything
// the page receives; it runs with its tools in the sidebar and in "MCP Settings", restarts,
// takes a changed variable and is uninstalled; a server whose command fails shows that it
// does not run and where its log is. The server added is the program's own filesystem
// server, started as any external one.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { access, mkdir, mkdtemp, readdir, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { frontendDir, openShellPage, reloadShellPage, resultsDir, testRig, until } from './harness.mjs'

const serverProgram = process.env.TOLVAR_FILESYSTEM_SERVER ?? join(frontendDir, '..', 'build', 'mcp_servers', 'filesystem')
const secret = 'tok-7f3a9c1e-very-secret'

let folders

const rig = testRig({
  async beforeStart() {
    folders = await mkdtemp(join(tmpdir(), 'tolvar-mcp-e2e-'))
    await mkdir(join(folders, 'one'))
    await mkdir(join(folders, 'two'))
  },
  results: true,
  async afterStop() {
    if (folders) await rm(folders, { recursive: true, force: true })
  },
})

async function openPanel(page) {
  const panel = page.locator('[data-testid="secondary-sidebar"][data-panel="mcp"]')
  if (!(await panel.isVisible())) await page.locator('[data-sidebar-button="mcp"]').click()
  return panel
}

const entry = (panel, name) => panel.locator('[data-panel-item]').filter({ hasText: name })

async function fillForm(page, { name, command, env }) {
  const panel = await openPanel(page)
  await panel.getByText('New MCP Server').click()
  await page.getByTestId('mcp-form-name').fill(name)
  await page.getByTestId('mcp-form-command').fill(command)
  for (const [i, row] of env.entries()) {
    if (i > 0) await page.getByTestId('env-add').click()
    const r = page.getByTestId('env-row').nth(i)
    await r.getByTestId('env-name').fill(row.name)
    await r.getByTestId('env-value').fill(row.value)
    if (row.secret) await r.getByTestId('env-secret').check()
  }
}

const definitions = () => readdir(join(rig.shell.base, 'mcp-servers')).catch(() => [])
const definitionOf = (id) => readFile(join(rig.shell.base, 'mcp-servers', `${id}.yaml`), 'utf8')

describe('tool-server screens', () => {
  it('adds a server with a secret, runs it, restarts it, changes a variable and uninstalls it', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.evaluate(() => window.tolvarBindings.cmd.App.CompleteSetup())
    await reloadShellPage(page)

    await fillForm(page, {
      name: 'Local Files',
      command: serverProgram,
      env: [
        { name: 'MCP_ALLOWED_DIRS', value: join(folders, 'one') },
        { name: 'API_TOKEN', value: secret, secret: true },
      ],
    })
    await page.getByTestId('mcp-form-create').click()
    await page.getByTestId('mcp-created').getByText('MCP server "Local Files" created successfully!').waitFor()

    const stored = await definitionOf('local_files')
    assert.match(stored, /secret_keys:\n\s+- API_TOKEN/)
    assert.ok(stored.includes(`MCP_ALLOWED_DIRS: ${join(folders, 'one')}`), stored)
    assert.ok(!stored.includes(secret), 'the secret stays out of the definition')

    // The secret is stored but takes effect at the next start: restart from the screen.
    const panel = await openPanel(page)
    await entry(panel, 'Local Files').locator('[data-status="running"]').waitFor()
    await entry(panel, 'Local Files').click()
    const details = page.getByTestId('mcp-details')
    await details.locator('[data-tool="list_allowed_directories"]').waitFor()
    await page.getByTestId('mcp-restart').click()
    await page.locator('[data-testid="mcp-details"][data-status="running"] [data-testid="mcp-restart"]').waitFor()
    await page.screenshot({ path: join(resultsDir, 'mcp-settings-dark.png'), animations: 'disabled' })

    // Change the plain variable on the edit screen; the secret is left as it is stored.
    await page.getByTestId('mcp-subtab-settings').click()
    // The editor shows one empty row until the stored variables are read.
    const rows = page.getByTestId('env-row')
    let row
    await until(async () => {
      for (let i = 0; i < (await rows.count()); i++) {
        if ((await rows.nth(i).getByTestId('env-name').inputValue()) === 'MCP_ALLOWED_DIRS') row = rows.nth(i)
      }
      return row
    }, 'the plain variable on the edit screen')
    assert.ok(row, 'the plain variable is on the edit screen')
    await row.getByTestId('env-value').fill(join(folders, 'two'))
    await page.getByTestId('edit-save').click()
    await page.getByTestId('edit-saved').waitFor()
    const changed = await definitionOf('local_files')
    assert.ok(changed.includes(`MCP_ALLOWED_DIRS: ${join(folders, 'two')}`), changed)
    assert.match(changed, /secret_keys:\n\s+- API_TOKEN/)
    assert.ok(!changed.includes(secret))
    assert.equal(
      await page.evaluate(() => window.tolvarBindings.cmd.App.IsMCPEnvironmentVariableSecret('local_files', 'API_TOKEN')),
      true,
    )

    // Nothing the page received held the secret.
    assert.ok(!JSON.stringify(page.frames).includes(secret), 'the page never receives the secret')

    await page.getByTestId('mcp-subtab-details').click()
    await page.getByTestId('mcp-uninstall').click()
    await page.getByTestId('mcp-confirm-yes').click()
    await page.getByTestId('mcp-uninstalled-notice').getByText('Uninstalled Local Files').waitFor()
    await assert.rejects(access(join(rig.shell.base, 'mcp-servers', 'local_files.yaml')))
    await entry(await openPanel(page), 'Local Files').waitFor({ state: 'detached' })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('refuses bad input on the form and writes nothing', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const before = await definitions()
    await fillForm(page, { name: 'x'.repeat(10240), command: 'npx -y something', env: [{ name: 'A', value: '1' }, { name: 'A', value: '2' }] })
    const problems = page.getByTestId('mcp-form-problems')
    await problems.getByText(/The name is too long/).waitFor()
    await problems.getByText(/holds blanks/).waitFor()
    await problems.getByText(/Variable "A" is given twice/).waitFor()
    assert.equal(await page.getByTestId('mcp-form-create').isDisabled(), true)
    await page.screenshot({ path: join(resultsDir, 'mcp-form-refused-dark.png'), animations: 'disabled' })
    await page.getByTestId('mcp-form-create').click({ force: true })
    assert.deepEqual(await definitions(), before)
    await page.close()
  })

  it('a server whose command fails shows that it does not run and where its log is', async () => {
    const page = await openShellPage(rig.browser, rig.shell, { darkMode: false })
    await fillForm(page, { name: 'Broken', command: join(folders, 'no-such-server'), env: [] })
    await page.getByTestId('mcp-form-create').click()
    // The form tells that the server it made did not start, and why.
    await page.getByTestId('mcp-saved-reason').getByText(`no such executable file: ${join(folders, 'no-such-server')}`).waitFor()
    await page.screenshot({ path: join(resultsDir, 'mcp-form-failed-light.png'), animations: 'disabled' })
    const panel = await openPanel(page)
    await entry(panel, 'Broken').click()
    const details = page.getByTestId('mcp-details')
    await details.getByTestId('mcp-failure-reason').getByText('no such executable file').waitFor()
    assert.equal(await details.getByTestId('mcp-status').innerText(), 'Failed')
    // It never ran, so there is no log file to name.
    assert.equal(await details.getByTestId('mcp-log-hint').count(), 0)
    await page.screenshot({ path: join(resultsDir, 'mcp-settings-failed-light.png'), animations: 'disabled' })
    await page.close()
  })
})
