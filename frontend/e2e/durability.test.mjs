// Nothing the back end acknowledged is lost, through tools/devshell: a conversation
// moved while its answer streams keeps the whole answer in its new project, a turn
// whose model fails mid-answer is saved with the partial answer and the failure and
// opens again from the recent list, and a call nested past the cap gets a clear error.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { launchBrowser, openShellPage, startDevshell, startFakeOllama } from './harness.mjs'

const model = 'tiny:latest'
const line = (content, extra = {}) =>
  JSON.stringify({ model, message: { role: 'assistant', content }, done: false, ...extra }) + '\n'

let ollama
let shell
let browser
// What the next chat request gets: a function (request, res) set by each test.
let answer

async function until(condition, what) {
  for (let i = 0; i < 300; i++) {
    if (await condition()) return
    await new Promise((ok) => setTimeout(ok, 50))
  }
  throw new Error(`waited 15 s for ${what}`)
}

async function filesNamed(name) {
  const out = []
  for (const entry of await readdir(join(shell.base, 'projects'), { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === name) out.push(join(entry.parentPath, entry.name))
  }
  return out
}

before(async () => {
  ollama = await startFakeOllama({ model, chat: (request, res) => answer(request, res) })
  shell = await startDevshell()
  browser = await launchBrowser()
  const page = await openShellPage(browser, shell)
  await page.evaluate(async (url) => {
    const { App } = window.tolvarBindings.cmd
    await App.CompleteSetup()
    await App.SaveOllamaSettings({ enabled: true, base_url: url })
    await App.RefreshOllamaModels()
  }, ollama.url)
  await page.close()
})

after(async () => {
  await browser?.close()
  await shell?.stop()
  await ollama?.close()
})

// Starts a turn from the page without waiting for it; window.turn settles with it.
async function startTurn(page, id, message) {
  await page.evaluate(
    ({ id, message, model }) => {
      const { ConversationsService } = window.tolvarBindings.cmd
      window.turn = ConversationsService.StreamingConversationWithOptions(
        id,
        { message, file_paths: [], model_name: `ollama/${model}` },
        '',
      ).then(
        (result) => ({ result }),
        (error) => ({ error: String(error) }),
      )
    },
    { id, message, model },
  )
}

describe('nothing acknowledged is lost', () => {
  it('a move while the answer streams keeps the whole answer in the new project', async () => {
    let release
    const gate = new Promise((ok) => (release = ok))
    answer = async (request, res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(line('First half, '))
      await gate
      res.write(line('second half.'))
      res.end(line('', { done: true, prompt_eval_count: 5, eval_count: 4 }))
    }
    const page = await openShellPage(browser, shell)
    const { id, project } = await page.evaluate(async () => {
      const { ConversationsService, ProjectsService } = window.tolvarBindings.cmd
      const project = await ProjectsService.CreateProject('Moved Here', '')
      return { id: await ConversationsService.CreateUniqueConversationID(), project: project.id }
    })
    await startTurn(page, id, 'Tell me both halves')
    await until(
      () => page.frames.flat().some((f) => f.type === 'event' && f.name === `${id}stream` && f.value?.type === 'chunk'),
      'the first piece of the answer',
    )
    await page.evaluate(
      ({ id, project }) => window.tolvarBindings.cmd.ConversationsService.MoveConversationToProject(id, '', project),
      { id, project },
    )
    release()
    const turn = await page.evaluate(() => window.turn)
    assert.equal(turn.error, undefined)

    const copies = await filesNamed(`${id}.yaml`)
    assert.deepEqual(copies, [join(shell.base, 'projects', project, 'conversations', `${id}.yaml`)])
    const saved = await readFile(copies[0], 'utf8')
    assert.match(saved, /First half, second half\./)
    const recent = await page.evaluate(() => window.tolvarBindings.cmd.ConversationsService.LoadMRU(''))
    assert.deepEqual(
      recent.filter((e) => e.ID === id).map((e) => e.ProjectID),
      [project],
    )
    await page.close()
  })

  it('a failed turn is saved with the partial answer and its error, and opens again from the recent list', async () => {
    answer = async (request, res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(line('Half an answer'))
      res.end(JSON.stringify({ error: 'out of memory' }) + '\n')
    }
    const page = await openShellPage(browser, shell)
    const id = await page.evaluate(() => window.tolvarBindings.cmd.ConversationsService.CreateUniqueConversationID())
    await startTurn(page, id, 'A question that fails')
    const turn = await page.evaluate(() => window.turn)
    assert.equal(turn.error, 'ollama error: out of memory')
    assert.equal((await filesNamed(`${id}.yaml`)).length, 1)
    await page.close()

    // A fresh page, as after a restart: the file holds the question and the answer with its failure.
    const fresh = await openShellPage(browser, shell)
    const stored = await fresh.evaluate((id) => window.tolvarBindings.cmd.ConversationsService.LoadConversation(id, ''), id)
    assert.deepEqual(
      stored.message_history.map((m) => [m.role, m.content.map((b) => b.text).join('')]),
      [
        ['user', 'A question that fails'],
        ['assistant', 'Half an answer\n\n[Response failed: ollama error: out of memory]'],
      ],
    )
    // Newest first: the card of this conversation leads among those of its title.
    await fresh.getByTestId('mru-card').filter({ hasText: stored.title }).first().click()
    await fresh.getByTestId('chat-box').getByText('[Response failed: ollama error: out of memory]').waitFor()
    await fresh.close()
  })

  it('a call nested past the cap is refused with a clear error', async () => {
    const page = await openShellPage(browser, shell)
    const refused = await page.evaluate(async () => {
      let deep = []
      for (let i = 0; i < 1000; i++) deep = [deep]
      try {
        await window.tolvarBindings.cmd.ConversationsService.LoadMRU(deep)
        return 'answered'
      } catch (err) {
        return String(err)
      }
    })
    assert.equal(refused, 'JSON nested deeper than 512 levels')
    // The shell goes on answering.
    assert.ok(Array.isArray(await page.evaluate(() => window.tolvarBindings.cmd.ConversationsService.LoadMRU(''))))
    await page.close()
  })
})
