// A chat turn on the main road, through tools/devshell: the real back end talks to a
// fake Ollama server on 127.0.0.1, the answer streams into the page, is saved, and the
// conversation opens again from the recent list after the page has forgotten it.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { launchBrowser, mod, openShellPage, resultsDir, startDevshell, startFakeOllama } from './harness.mjs'

const model = 'tiny:latest'
const pieces = ['Tolvar keeps ', 'your projects ', 'close at hand.']

// The streamed answer holds back its last piece until release() is called, so a test can
// see the partial answer while the request is still open.
async function startStreamingOllama() {
  let release
  const gate = new Promise((ok) => (release = ok))
  const line = (content, extra = {}) =>
    JSON.stringify({ model, created_at: '2026-12-15T10:00:00.000000001Z', message: { role: 'assistant', content }, ...extra }) + '\n'
  const server = await startFakeOllama({
    model,
    async chat(request, res) {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      for (const piece of pieces.slice(0, -1)) {
        res.write(line(piece, { done: false }))
        await new Promise((ok) => setTimeout(ok, 50))
      }
      await gate
      res.write(line(pieces.at(-1), { done: false }))
      res.end(line('', { done: true, done_reason: 'stop', prompt_eval_count: 42, eval_count: 7 }))
    },
  })
  return { ...server, release: () => release() }
}

async function until(condition, what = 'the condition') {
  for (let i = 0; i < 300; i++) {
    if (await condition()) return
    await new Promise((ok) => setTimeout(ok, 50))
  }
  throw new Error(`waited 15 s for ${what}`)
}

async function findFile(dir, name) {
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === name) return join(entry.parentPath, entry.name)
  }
  return undefined
}

let ollama
let shell
let browser

before(async () => {
  ollama = await startStreamingOllama()
  shell = await startDevshell()
  browser = await launchBrowser()
  await mkdir(resultsDir, { recursive: true })
})

after(async () => {
  await browser?.close()
  await shell?.stop()
  await ollama?.close()
})

describe('chat over the real back end', () => {
  let conversationId
  let title

  it('streams an answer from Ollama into the page and saves the conversation', async () => {
    const page = await openShellPage(browser, shell)
    await page.evaluate(async (url) => {
      const { App } = window.tolvarBindings.cmd
      await App.CompleteSetup()
      await App.SaveOllamaSettings({ enabled: true, base_url: url })
      await App.RefreshOllamaModels()
    }, ollama.url)
    await page.reload()
    await page.getByTestId('model-select').locator(`option[value="ollama/${model}"]`).waitFor({ state: 'attached' })
    await page.getByTestId('model-select').selectOption(`ollama/${model}`)
    await page.getByTestId('chat-textarea').fill('What does Tolvar do?')
    await page.keyboard.press(`${mod}+Enter`)

    // The first pieces are on screen while the model is still answering.
    const answer = page.locator('[data-role="assistant"]').last()
    await answer.getByText('Tolvar keeps your projects').waitFor()
    assert.doesNotMatch(await answer.innerText(), /close at hand/)
    ollama.release()
    await answer.getByText('Tolvar keeps your projects close at hand.').waitFor()
    // Titles come from the light Claude model; with no Claude key the dated fallback stands.
    const tab = page.locator('[role="tab"][aria-selected="true"]')
    await tab.getByText(/^Conversation \w{3} \d{1,2}, \d{2}:\d{2}$/).waitFor()
    title = (await tab.innerText()).trim()

    assert.equal(ollama.requests.length, 1)
    const [chat] = ollama.requests
    assert.equal(chat.model, model)
    assert.equal(chat.stream, true)
    assert.equal(chat.messages.at(-1).role, 'user')
    assert.match(chat.messages.at(-1).content, /What does Tolvar do\?/)

    const stream = page.frames.flat().find((f) => f.type === 'event' && f.name.endsWith('stream'))
    conversationId = stream.name.slice(0, -'stream'.length)
    // The answer is on screen before the turn's final save; "end" comes after it.
    await until(
      () => page.frames.flat().some((f) => f.type === 'event' && f.name === stream.name && f.value?.type === 'end'),
      'the turn\'s end record',
    )
    const saved = await readFile(await findFile(shell.base, `${conversationId}.yaml`), 'utf8')
    assert.match(saved, /Tolvar keeps your projects close at hand\./)
    assert.match(saved, /What does Tolvar do\?/)
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  it('opens the saved conversation again from the recent list of a fresh page', async () => {
    assert.ok(conversationId, 'the turn above ran')
    // A fresh page starts on the recent list, read from the back end.
    const page = await openShellPage(browser, shell)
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
      const page = await openShellPage(browser, shell, { darkMode: dark })
      await page.getByTestId('mru-card').filter({ hasText: title }).click()
      await page.getByTestId('chat-box').getByText('close at hand.').waitFor()
      await page.screenshot({ path: join(resultsDir, `backend-chat-${dark ? 'dark' : 'light'}.png`) })
      assert.deepEqual([...page.errors, ...page.consoleErrors], [])
      await page.close()
    })
  }
})
