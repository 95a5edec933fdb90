// Nothing the back end acknowledged is lost, through tools/devshell: a conversation
// moved while its answer streams keeps the whole answer in its new project, a turn
// whose model fails mid-answer is saved with the partial answer and the failure and
// opens again from the recent list, and a call nested past the cap gets a clear error.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { enableOllama, filesNamed, ollamaLine, openShellPage, testRig, until } from './harness.mjs'

const model = 'tiny:latest'

// What the next chat request gets: a function (request, res) set by each test.
let answer

const rig = testRig({
  ollama: { model, chat: (request, res) => answer(request, res) },
  async afterStart({ browser, shell, ollama }) {
    const page = await openShellPage(browser, shell)
    await enableOllama(page, ollama.url)
    await page.close()
  },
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
      res.write(ollamaLine(model, 'First half, ', { done: false }))
      await gate
      res.write(ollamaLine(model, 'second half.', { done: false }))
      res.end(ollamaLine(model, '', { done: true, prompt_eval_count: 5, eval_count: 4 }))
    }
    const page = await openShellPage(rig.browser, rig.shell)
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

    const copies = await filesNamed(join(rig.shell.base, 'projects'), `${id}.yaml`)
    assert.deepEqual(copies, [join(rig.shell.base, 'projects', project, 'conversations', `${id}.yaml`)])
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
      res.write(ollamaLine(model, 'Half an answer', { done: false }))
      res.end(JSON.stringify({ error: 'out of memory' }) + '\n')
    }
    const page = await openShellPage(rig.browser, rig.shell)
    const id = await page.evaluate(() => window.tolvarBindings.cmd.ConversationsService.CreateUniqueConversationID())
    await startTurn(page, id, 'A question that fails')
    const turn = await page.evaluate(() => window.turn)
    assert.equal(turn.error, 'ollama error: out of memory')
    assert.equal((await filesNamed(join(rig.shell.base, 'projects'), `${id}.yaml`)).length, 1)
    await page.close()

    // A fresh page, as after a restart: the file holds the question and the answer with its failure.
    const fresh = await openShellPage(rig.browser, rig.shell)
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
    const page = await openShellPage(rig.browser, rig.shell)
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
