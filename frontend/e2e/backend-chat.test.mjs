// A chat turn on the main road, through tools/devshell: the real back end talks to a
// fake Ollama server on 127.0.0.1, the answer streams into the page, is saved, and the
// conversation opens again from the recent list after the page has forgotten it.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { ask, endedTurn, findFile, ollamaLine, openChatPage, openShellPage, resultsDir, startFakeOllama, testRig } from './harness.mjs'

const model = 'tiny:latest'
const pieces = ['Tolvar keeps ', 'your projects ', 'close at hand.']

// The streamed answer holds back its last piece until release() is called, so a test can
// see the partial answer while the request is still open.
async function startStreamingOllama() {
  let release
  const gate = new Promise((ok) => (release = ok))
  const server = await startFakeOllama({
    model,
    async chat(request, res) {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      for (const piece of pieces.slice(0, -1)) {
        res.write(ollamaLine(model, piece, { done: false }))
        await new Promise((ok) => setTimeout(ok, 50))
      }
      await gate
      res.write(ollamaLine(model, pieces.at(-1), { done: false }))
      res.end(ollamaLine(model, '', { done: true, done_reason: 'stop', prompt_eval_count: 42, eval_count: 7 }))
    },
  })
  return { ...server, release: () => release() }
}

const rig = testRig({ ollama: startStreamingOllama, results: true })

describe('chat over the real back end', () => {
  let conversationId
  let title

  it('streams an answer from Ollama into the page and saves the conversation', async () => {
    const page = await openChatPage(rig, model)
    await ask(page, 'What does Tolvar do?')

    // The first pieces are on screen while the model is still answering.
    const answer = page.locator('[data-role="assistant"]').last()
    await answer.getByText('Tolvar keeps your projects').waitFor()
    assert.doesNotMatch(await answer.innerText(), /close at hand/)
    rig.ollama.release()
    await answer.getByText('Tolvar keeps your projects close at hand.').waitFor()
    // Titles come from the light Claude model; with no Claude key the dated fallback stands.
    const tab = page.locator('[role="tab"][aria-selected="true"]')
    await tab.getByText(/^Conversation \w{3} \d{1,2}, \d{2}:\d{2}$/).waitFor()
    title = (await tab.innerText()).trim()

    assert.equal(rig.ollama.requests.length, 1)
    const [chat] = rig.ollama.requests
    assert.equal(chat.model, model)
    assert.equal(chat.stream, true)
    assert.equal(chat.messages.at(-1).role, 'user')
    assert.match(chat.messages.at(-1).content, /What does Tolvar do\?/)

    conversationId = await endedTurn(page)
    const saved = await readFile(await findFile(rig.shell.base, `${conversationId}.yaml`), 'utf8')
    assert.match(saved, /Tolvar keeps your projects close at hand\./)
    assert.match(saved, /What does Tolvar do\?/)
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  it('opens the saved conversation again from the recent list of a fresh page', async () => {
    assert.ok(conversationId, 'the turn above ran')
    // A fresh page starts on the recent list, read from the back end.
    const page = await openShellPage(rig.browser, rig.shell)
    const card = page.getByTestId('mru-card').filter({ hasText: title })
    await card.getByText('just now').waitFor()
    await card.click()
    const box = page.getByTestId('chat-box')
    await box.getByText('Tolvar keeps your projects close at hand.').waitFor()
    assert.match(await box.locator('[data-role="user"]').innerText(), /What does Tolvar do\?/)
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  for (const dark of [false, true]) {
    it(`the reopened chat in the ${dark ? 'dark' : 'light'} theme (screenshot)`, async () => {
      const page = await openShellPage(rig.browser, rig.shell, { darkMode: dark })
      await page.getByTestId('mru-card').filter({ hasText: title }).click()
      await page.getByTestId('chat-box').getByText('close at hand.').waitFor()
      await page.screenshot({ path: join(resultsDir, `backend-chat-${dark ? 'dark' : 'light'}.png`) })
      assert.deepEqual([...page.errors, ...page.consoleErrors], [])
      await page.close()
    })
  }
})
