// A damaged list of conversations waiting for the search index, through tools/devshell:
// the list is kept beside as "pending_conversations.json.damaged-<time>", the page says so
// as the program starts, and the conversations it stood for (saved, never indexed) are
// found again from their files and indexed. A FIFO in its place holds nothing up.
// Chat answers and embeddings come from a fake Ollama server on 127.0.0.1.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdir, readdir, utimes, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { findFile, mod, ollamaLine, openShellPage, startDevshell, testRig, until } from './harness.mjs'

const model = 'tiny:latest'
const embedder = 'nomic-embed-text'
const answers = {
  'How do lighthouses warn ships?': 'A rotating lamp and a foghorn mark the rocks for passing ships at night.',
  'What do honeybees eat?': 'Worker bees gather nectar and pollen, and the hive stores honey for the winter.',
}

const rig = testRig({
  ollama: {
    model,
    models: [`${embedder}:latest`],
    async chat(request, res) {
      const asked = request.messages.at(-1).content
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(ollamaLine(model, answers[asked] ?? 'I do not know.', { done: false }))
      res.end(ollamaLine(model, '', { done: true, done_reason: 'stop', prompt_eval_count: 3, eval_count: 3 }))
    },
  },
  shell: null,
  base: 'tolvar-damaged-pending-',
})

const stateDir = () => join(rig.base, 'search_state')
const list = () => join(stateDir(), 'pending_conversations.json')

async function kept() {
  return (await readdir(stateDir())).filter((f) => f.startsWith('pending_conversations.json.damaged-'))
}

// Starts the program on the data folder with the list damaged by `damage()`, and waits for
// the answer of `question` to be indexed again from its conversation's file.
async function restartWith(damage, question) {
  await rig.shell?.stop()
  rig.shell = null
  await damage()
  const before = rig.ollama.embedRequests.length
  rig.shell = await startDevshell({ base: rig.base })
  const page = await openShellPage(rig.browser, rig.shell)
  const notices = page.getByTestId('startup-notices')
  await notices.getByText('The list of conversations waiting for the search index could not be read', { exact: false }).waitFor()
  const indexed = (text) => rig.ollama.embedRequests.slice(before).some((r) => r.model === embedder && String(r.input).includes(text))
  await until(() => indexed(answers[question]), 'the waiting conversation to be indexed from its file')
  return page
}

async function searchFinds(page, phrase) {
  // Embedded is not yet stored: the back end answers with it first.
  await until(
    async () => {
      const hits = await page.evaluate((q) => window.tolvarBindings.cmd.ConversationsService.SearchConversations(q, 1), phrase)
      return hits.some((h) => h.content.includes(phrase))
    },
    `a search to find "${phrase}"`,
  )
  await page.keyboard.press(`${mod}+k`)
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'global-search-input')
  await page.keyboard.type(phrase)
  await page.keyboard.press('Enter')
  const groups = page.getByTestId('search-group')
  await groups.first().waitFor()
  assert.match(await groups.first().innerText(), new RegExp(phrase))
}

describe('a damaged list of conversations waiting for the search index', () => {
  it('is kept beside, shown, and what it stood for is indexed from the conversation files', async () => {
    rig.shell = await startDevshell({ base: rig.base })
    const page = await openShellPage(rig.browser, rig.shell)
    // Two conversations saved before search was set up: none of them is in the index.
    const ids = await page.evaluate(
      async ({ url, model, questions }) => {
        const { App, ConversationsService } = window.tolvarBindings.cmd
        await App.CompleteSetup()
        await App.SaveOllamaSettings({ enabled: true, base_url: url, models: [] })
        await App.RefreshOllamaModels()
        const ids = []
        for (const message of questions) {
          const id = await ConversationsService.CreateUniqueConversationID()
          await ConversationsService.StreamingConversationWithOptions(id, { message, file_paths: [], model_name: `ollama/${model}` }, '')
          ids.push(id)
        }
        await ConversationsService.ChangeEmbeddingModel('nomic-embed-text')
        return ids
      },
      { url: rig.ollama.url, model, questions: Object.keys(answers) },
    )
    await page.close()

    // A list cut short.
    let shown = await restartWith(async () => {
      await mkdir(stateDir(), { recursive: true })
      await writeFile(list(), '{"conversations": [{"id": "')
    }, 'How do lighthouses warn ships?')
    assert.equal((await kept()).length, 1)
    await searchFinds(shown, 'foghorn mark the rocks')
    assert.deepEqual(shown.errors, [])
    await shown.close()

    // A FIFO, never waited on; meanwhile a conversation was saved again after the index
    // took it (as a window that could not reach the index would), and is taken again.
    const bees = await findFile(rig.base, `${ids[1]}.yaml`)
    assert.ok(bees, 'the second conversation is saved')
    shown = await restartWith(async () => {
      const later = new Date(Date.now() + 5_000)
      await utimes(bees, later, later)
      execFileSync('mkfifo', [list()])
    }, 'What do honeybees eat?')
    assert.equal((await kept()).length, 2)
    await searchFinds(shown, 'gather nectar and pollen')
    await shown.getByTestId('startup-notices').getByRole('button', { name: 'Dismiss' }).click()
    assert.equal(await shown.getByTestId('startup-notices').count(), 0)
    assert.deepEqual(shown.errors, [])
    await shown.close()
  })
})
