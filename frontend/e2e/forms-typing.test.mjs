// Every form with more than one text field, typed into as a person types: a click into each
// field, then one key at a time. The saved records, read back through the real back end
// (tools/devshell) or from its files, hold exactly what was typed. Cancel and closing a tab
// leave nothing behind but what the person agreed to.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { frontendDir, mod, openShellPage, reloadShellPage, startFakeOllama, testRig, until } from './harness.mjs'

const serverProgram = process.env.TOLVAR_FILESYSTEM_SERVER ?? join(frontendDir, '..', 'build', 'mcp_servers', 'filesystem')

const rig = testRig({
  ollama: { model: 'first-model:latest' },
  afterStart: async ({ shell }) => {
    const docs = join(shell.base, 'docs')
    await mkdir(join(docs, 'src'), { recursive: true })
    await writeFile(join(docs, 'guide.md'), '# Guide\n' + 'Words of the guide. '.repeat(400))
    await writeFile(join(docs, 'notes.txt'), 'Plain notes. '.repeat(900))
    await writeFile(join(docs, 'src', 'main.ts'), 'export const answer = 42\n'.repeat(200))
  },
})

// A click into the field, its text selected and removed when it has any, then `text` key by key.
async function typeInto(page, field, text) {
  await field.click()
  if ((await field.inputValue()) !== '') {
    await page.keyboard.press(`${mod}+A`)
    await page.keyboard.press('Backspace')
  }
  await page.keyboard.type(text)
}

async function ready(page) {
  await page.evaluate(() => window.tolvarBindings.cmd.App.CompleteSetup())
  await reloadShellPage(page)
  await page.locator('[role="tab"]').first().waitFor()
}

const call = (page, service, method, ...args) =>
  page.evaluate(([s, m, a]) => window.tolvarBindings.cmd[s][m](...a), [service, method, args])

// The side panel called `name`, opened unless it is open; a panel on its way out (a click
// outside it closes it) is let go first.
async function openPanel(page, name) {
  await page.locator('[data-testid="secondary-sidebar"].secondary-sidebar-leave-active').waitFor({ state: 'detached' })
  const panel = page.locator(`[data-testid="secondary-sidebar"][data-panel="${name}"]`)
  if (!(await panel.isVisible())) await page.locator(`[data-sidebar-button="${name}"]`).click()
  return panel
}

// Clicks `button` of panel `name` until a tab opens, and waits for `opened`: a click outside
// the panel closes it, and one caught as it fades goes nowhere.
async function fromPanel(page, name, button, opened) {
  const tabs = page.locator('[role="tab"]')
  const before = await tabs.count()
  const opensTab = async () => (await tabs.count()) > before
  await until(async () => {
    const panel = await openPanel(page, name)
    await panel.getByRole('button', { name: button }).click({ timeout: 5000 }).catch(() => {})
    // A click that went through opens its tab well within this; only a lost one is repeated.
    return until(opensTab, 'the new tab', 20).then(() => true, () => false)
  }, `${button} from the ${name} panel`)
  await opened.waitFor()
}

describe('forms typed into key by key', () => {
  it('project: create and edit keep name and description exactly as typed', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await ready(page)
    const panel = await openPanel(page, 'projects')
    await panel.getByRole('button', { name: 'New Project' }).click()
    const name = 'Demo Project'
    const description = 'A project for trying things.\nSecond line, with "quotes".'
    await typeInto(page, page.getByTestId('project-name-input'), name)
    await typeInto(page, page.getByTestId('project-description-input'), description)
    await page.getByTestId('create-project-submit').click()
    await page.getByTestId('project-header').getByText(name).waitFor()
    const created = (await call(page, 'ProjectsService', 'ListProjects')).find((p) => p.name === name)
    assert.ok(created, 'the project is stored under the typed name')
    const stored = await call(page, 'ProjectsService', 'LoadProject', created.id)
    assert.deepEqual([stored.name, stored.description], [name, description])

    await page.getByTestId('edit-project').click()
    const newName = 'Demo Project Renamed'
    const newDescription = 'Edited: each key typed here stays here.'
    await typeInto(page, page.getByTestId('edit-project-name'), newName)
    await typeInto(page, page.getByTestId('edit-project-description'), newDescription)
    await page.getByTestId('edit-project-save').click()
    await page.getByTestId('edit-project-dialog').waitFor({ state: 'detached' })
    const edited = await call(page, 'ProjectsService', 'LoadProject', created.id)
    assert.deepEqual([edited.name, edited.description], [newName, newDescription])
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('project: Cancel leaves nothing, and Ctrl+W asks before a typed draft goes', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await ready(page)
    const before = (await call(page, 'ProjectsService', 'ListProjects')).length
    const tabs = page.locator('[role="tab"]')
    const tabCount = await tabs.count()
    await fromPanel(page, 'projects', 'New Project', page.getByTestId('create-project'))
    await typeInto(page, page.getByTestId('project-name-input'), 'Never Saved')
    await typeInto(page, page.getByTestId('project-description-input'), 'Cancelled')
    await page.getByRole('button', { name: 'Cancel' }).click()
    await page.getByTestId('create-project').waitFor({ state: 'detached' })
    assert.equal(await tabs.count(), tabCount)
    assert.equal(await page.getByText('Never Saved').count(), 0)

    await fromPanel(page, 'projects', 'New Project', page.getByTestId('create-project'))
    await typeInto(page, page.getByTestId('project-name-input'), 'Kept Draft')
    await page.keyboard.press(`${mod}+w`)
    const dialog = page.getByTestId('close-tab-dialog')
    await dialog.waitFor()
    await dialog.getByTestId('close-tab-keep').click()
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await page.getByTestId('project-name-input').inputValue(), 'Kept Draft')
    await page.keyboard.press(`${mod}+w`)
    await dialog.getByTestId('close-tab-discard').click()
    await page.getByTestId('create-project').waitFor({ state: 'detached' })
    assert.equal(await tabs.count(), tabCount)
    assert.equal((await call(page, 'ProjectsService', 'ListProjects')).length, before)

    // A chat draft asks too; an empty chat tab closes at once.
    await page.getByTestId('new-tab').click()
    await typeInto(page, page.getByTestId('chat-textarea'), 'half a thought')
    await page.keyboard.press(`${mod}+w`)
    await dialog.getByTestId('close-tab-discard').click()
    await until(async () => (await tabs.count()) === tabCount, 'the chat tab to close')
    await page.getByTestId('new-tab').click()
    await until(async () => (await tabs.count()) === tabCount + 1, 'a new chat tab')
    await page.keyboard.press(`${mod}+w`)
    await until(async () => (await tabs.count()) === tabCount, 'the empty chat tab to close')
    assert.equal(await dialog.count(), 0)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('agent: create and edit keep name, description and template as typed', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await ready(page)
    await page.keyboard.press(`${mod}+Shift+A`)
    await page.getByTestId('secondary-sidebar').getByRole('button', { name: 'New Agent' }).click()
    const name = 'Letter Writer'
    const description = 'Writes letters to {{recipient}}.'
    const template = 'Dear {{recipient}},\n\nAbout {{topic}}: thanks.\n'
    await typeInto(page, page.getByTestId('agent-name-input'), name)
    await typeInto(page, page.getByTestId('agent-description-input'), description)
    await typeInto(page, page.getByTestId('agent-template-input'), template)
    await page.getByTestId('create-variables').getByText('topic').first().waitFor()
    await page.getByTestId('create-agent-submit').click()
    await page.getByTestId('agent-header').getByText(name).waitFor()
    const agent = (await call(page, 'AgentsService', 'ListAgents')).find((a) => a.name === name)
    assert.ok(agent, 'the agent is stored under the typed name')
    assert.equal(agent.description, description)
    assert.equal(await call(page, 'AgentsService', 'GetAgentPromptTemplate', agent.id), template)

    await page.getByTestId('edit-agent').click()
    const newName = 'Letter Writer Two'
    const newDescription = 'Edited, key by key.'
    await typeInto(page, page.getByTestId('edit-agent-name'), newName)
    await typeInto(page, page.getByTestId('edit-agent-description'), newDescription)
    await page.getByTestId('edit-agent-save').click()
    await page.getByTestId('edit-agent-dialog').waitFor({ state: 'detached' })
    const edited = (await call(page, 'AgentsService', 'ListAgents')).find((a) => a.id === agent.id)
    assert.deepEqual([edited.name, edited.description], [newName, newDescription])
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('tool server: the new-server form and its settings keep command, arguments and variables as typed', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await ready(page)
    const panel = await openPanel(page, 'mcp')
    await panel.getByText('New MCP Server').click()
    const docs = join(rig.shell.base, 'docs')
    await typeInto(page, page.getByTestId('mcp-form-name'), 'Typed Files')
    await typeInto(page, page.getByTestId('mcp-form-command'), serverProgram)
    await typeInto(page, page.getByTestId('mcp-form-arg').first(), '--label=typed')
    const row = page.getByTestId('env-row').first()
    await typeInto(page, row.getByTestId('env-name'), 'MCP_ALLOWED_DIRS')
    await typeInto(page, row.getByTestId('env-value'), docs)
    await page.getByTestId('mcp-form-create').click()
    await page.getByTestId('mcp-created').getByText('MCP server "Typed Files" created successfully!').waitFor()
    const definition = async () => (await call(page, 'App', 'GetMCPServersList')).typed_files?.config
    const created = await definition()
    assert.equal(created.command, serverProgram)
    assert.deepEqual(created.args, ['--label=typed'])
    assert.deepEqual(created.envVariables, { MCP_ALLOWED_DIRS: docs })

    await (await openPanel(page, 'mcp')).locator('[data-panel-item]').filter({ hasText: 'Typed Files' }).click()
    await page.getByTestId('mcp-subtab-settings').click()
    await until(async () => (await page.getByTestId('edit-command').inputValue()) === serverProgram, 'the stored command on the edit screen')
    await typeInto(page, page.getByTestId('edit-args'), '--label=edited --second')
    const editRow = page.getByTestId('env-row').first()
    await until(async () => (await editRow.getByTestId('env-name').inputValue()) === 'MCP_ALLOWED_DIRS', 'the stored variable')
    await typeInto(page, editRow.getByTestId('env-value'), join(docs, 'src'))
    await page.getByTestId('edit-save').click()
    await page.getByTestId('edit-saved').waitFor()
    const edited = await definition()
    assert.equal(edited.command, serverProgram)
    assert.deepEqual(edited.args, ['--label=edited', '--second'])
    assert.deepEqual(edited.envVariables, { MCP_ALLOWED_DIRS: join(docs, 'src') })
    const file = await readFile(join(rig.shell.base, 'mcp-servers', 'typed_files.yaml'), 'utf8')
    assert.ok(file.includes(`MCP_ALLOWED_DIRS: ${join(docs, 'src')}`), file)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('corpus: the create form keeps name and description as typed', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await ready(page)
    const panel = await openPanel(page, 'corpus')
    await panel.getByRole('button', { name: 'New Corpus' }).click()
    const name = 'Typed Library'
    const description = 'Books and notes, typed one key at a time.'
    await typeInto(page, page.getByTestId('corpus-name-input'), name)
    await typeInto(page, page.getByTestId('corpus-description-input'), description)
    await page.getByTestId('create-corpus-submit').click()
    await page.getByTestId('corpus-title').getByText(name).waitFor()
    const summary = (await call(page, 'CorpusService', 'ListCorpus')).find((c) => c.name === name)
    assert.ok(summary, 'the corpus is stored under the typed name')
    const stored = await call(page, 'CorpusService', 'GetCorpus', summary.id)
    assert.deepEqual([stored.name, stored.description], [name, description])
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('context folder: path and patterns as typed, and the estimate saved is the one for them', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await ready(page)
    const { id } = await call(page, 'ProjectsService', 'CreateProject', 'Folder Project', 'Has a context folder')
    await page.keyboard.press(`${mod}+Shift+P`)
    await page.locator('[data-testid="secondary-sidebar"] [data-panel-index]').filter({ hasText: 'Folder Project' }).click()
    await page.getByTestId('project-header').waitFor()
    await page.keyboard.press('Escape')
    await page.locator('[data-subtab="context"]').click()
    await page.getByTestId('context-folders').getByRole('button', { name: 'Add Folder' }).click()
    const docs = join(rig.shell.base, 'docs')
    await typeInto(page, page.getByTestId('folder-path-input'), docs)
    await page.locator('[data-testid="folder-next"]:not([disabled])').click()
    const tokens = page.locator('[data-testid="token-estimate"] [data-role="tokens"]')
    await tokens.waitFor()
    await page.getByText('Include whole contents').click()
    const wholeFolder = await call(page, 'ProjectsService', 'EstimateFolderTokens', docs, 'always_include', [], [
      '.git', 'node_modules', 'dist', 'build', '.next', '.nuxt', 'coverage', '*.log', '.DS_Store',
    ])
    await until(async () => (await tokens.innerText()) === `~${wholeFolder.toLocaleString('en-US')}`, 'the estimate of the whole folder')

    await typeInto(page, page.getByTestId('include-patterns'), '*.md\nsrc/')
    await typeInto(page, page.getByTestId('exclude-patterns'), '*.txt\n.git')
    const include = ['*.md', 'src/']
    const exclude = ['*.txt', '.git']
    const forPatterns = await call(page, 'ProjectsService', 'EstimateFolderTokens', docs, 'always_include', include, exclude)
    assert.notEqual(forPatterns, wholeFolder, 'the patterns change the figure')
    await until(async () => (await tokens.innerText()) === `~${forPatterns.toLocaleString('en-US')}`, 'the estimate to follow the patterns')
    await page.locator('[data-testid="folder-save"]:not([disabled])').click()
    await page.getByTestId('context-folder-dialog').waitFor({ state: 'detached' })
    const [folder] = await call(page, 'ProjectsService', 'ListContextFolders', id)
    assert.equal(folder.path, docs)
    assert.deepEqual(folder.pattern_settings, { include_patterns: include, exclude_patterns: exclude })
    assert.equal(folder.estimated_tokens, forPatterns)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('settings: the prompt fields keep what is typed', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await ready(page)
    await fromPanel(page, 'settings', 'Prompts', page.getByTestId('prompts-settings'))
    const typed = {
      all_conversations: 'Answer briefly.\nUse metric units.',
      tool_use: 'Ask before writing files.',
      all_agents: 'Agents sign with their name.',
    }
    for (const [field, text] of Object.entries(typed)) await typeInto(page, page.getByTestId(`prompt-${field}`), text)
    await page.getByTestId('prompts-save').click()
    await until(async () => (await call(page, 'App', 'LoadPrompts')).all_agents === typed.all_agents, 'the prompts to be saved')
    const stored = await call(page, 'App', 'LoadPrompts')
    assert.deepEqual({ all_conversations: stored.all_conversations, tool_use: stored.tool_use, all_agents: stored.all_agents }, typed)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('settings: a new Ollama address typed and tested lists its models there and in the chat menu', async () => {
    const second = await startFakeOllama({ model: 'second-model:latest', models: ['third-model:latest'] })
    try {
      const page = await openShellPage(rig.browser, rig.shell)
      await page.evaluate(async (url) => {
        const { App } = window.tolvarBindings.cmd
        await App.SaveOllamaSettings({ enabled: true, base_url: url, models: [] })
        await App.RefreshOllamaModels()
      }, rig.ollama.url)
      await reloadShellPage(page)
      const menu = page.getByTestId('model-select')
      await menu.locator('option[value="ollama/first-model:latest"]').waitFor({ state: 'attached' })

      const panel = await openPanel(page, 'settings')
      await panel.locator('[data-settings-item="ollama"]').click()
      await page.getByTestId('ollama-models').getByText('first-model:latest').first().waitFor()
      await typeInto(page, page.getByTestId('ollama-url'), second.url)
      await page.getByTestId('ollama-test').click()
      await page.getByTestId('ollama-message').getByText('✓ Connection successful').waitFor()
      await page.getByTestId('ollama-models').getByText('third-model:latest').first().waitFor()
      assert.equal(await page.getByTestId('ollama-models').getByText('first-model:latest').count(), 0)
      assert.equal((await call(page, 'App', 'GetOllamaSettings')).base_url, second.url)

      // The chat tab's menu, open all along, follows without a reload.
      await page.locator('[role="tab"]').first().click()
      await menu.locator('option[value="ollama/second-model:latest"]').waitFor({ state: 'attached' })
      assert.equal(await menu.locator('option[value="ollama/first-model:latest"]').count(), 0)
      assert.deepEqual(page.errors, [])
      await page.close()
    } finally {
      await second.close()
    }
  })
})
