// Conversation search through tools/devshell: with no embedding model the search settings
// say what to set up; choosing a local model served by a fake Ollama server sets search up;
// three chats on different topics are indexed as they end, a phrase of one finds it first
// from the top bar's box (Ctrl+K), and its result opens it; the settings page rebuilds the
// index with its progress, paused and resumed.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { ask, enableOllama, mod, ollamaLine, openSearchSettings, openShellPage, resultsDir, selectOllamaModel, testRig, until } from './harness.mjs'

const model = 'tiny:latest'
const embedder = 'nomic-embed-text'
const topics = [
  { ask: 'How do I bake sourdough bread?', answer: 'Feed the starter, let the dough ferment overnight, then bake it in a hot dutch oven.' },
  { ask: 'Why does the sea have tides?', answer: 'The gravity of the moon pulls the oceans, giving two high tides every day.' },
  { ask: 'Any tips for learning the violin?', answer: 'Practise scales daily, keep the bow straight and tune the strings before playing.' },
]

// Console lines the page writes for calls that fail on purpose here.
const expectedErrors = /GetCurrentEmbeddingModel|search functionality not available/

const rig = testRig({
  ollama: {
    model,
    models: [`${embedder}:latest`],
    async chat(request, res) {
      const asked = request.messages.at(-1).content
      const topic = topics.find((t) => asked.includes(t.ask))
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(ollamaLine(model, topic ? topic.answer : 'I do not know.', { done: false }))
      res.end(ollamaLine(model, '', { done: true, done_reason: 'stop', prompt_eval_count: 3, eval_count: 3 }))
    },
  },
  results: true,
})

function unexpected(page) {
  return [...page.errors, ...page.consoleErrors.filter((e) => !expectedErrors.test(e))]
}

describe('conversation search', () => {
  it('says what to set up without a model, and sets search up with a local one', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await enableOllama(page, rig.ollama.url)
    await page.reload()
    await openSearchSettings(page)
    await page.getByTestId('search-not-set-up').getByText('Conversation search is not set up yet').waitFor()
    await page.getByTestId('search-model-select').selectOption(embedder)
    const steps = page.getByTestId('search-ollama-requirements')
    await steps.getByText('✓ Ollama is enabled').waitFor()
    await steps.getByText(`✓ Connected to Ollama at ${rig.ollama.url}`).waitFor()
    await steps.getByText(`✓ Model '${embedder}' is ready`).waitFor()
    await page.getByTestId('search-save-reindex').click()
    await page.getByTestId('search-current-model').getByText('Nomic Embed Text (Local)').waitFor()
    await page.getByTestId('reindex-last-completed').waitFor()
    assert.deepEqual(unexpected(page), [])
    await page.close()
  })

  it('finds a chat by a phrase of it and opens it from the result', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    for (const [i, topic] of topics.entries()) {
      if (i > 0) await page.getByTestId('new-tab').click()
      await selectOllamaModel(page, model)
      await ask(page, topic.ask)
      await page.locator('[data-role="assistant"]').last().getByText(topic.answer).waitFor()
    }
    // Each ended turn indexes its title, question and answer in the background.
    const indexed = (text) => rig.ollama.embedRequests.some((r) => r.model === embedder && String(r.input).includes(text))
    await until(() => topics.every((t) => indexed(t.answer)), 'the three chats to be indexed')

    await page.keyboard.press(`${mod}+k`)
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'global-search-input')
    await page.keyboard.type('let the dough ferment overnight')
    await page.keyboard.press('Enter')
    const groups = page.getByTestId('search-group')
    await groups.first().waitFor()
    assert.match(await groups.first().innerText(), /ferment overnight/)
    assert.doesNotMatch(await groups.first().innerText(), /violin|tides/)
    await page.screenshot({ path: join(resultsDir, 'search-results.png'), animations: 'disabled' })
    await groups.first().click()
    const box = page.getByTestId('chat-box')
    await box.getByText(topics[0].answer).waitFor()
    assert.match(await box.locator('[data-role="user"]').innerText(), /sourdough/)
    assert.deepEqual(unexpected(page), [])
    await page.close()
  })

  it('rebuilds the index from the settings page, paused and resumed, to the end', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await openSearchSettings(page)
    await page.getByTestId('reindex-rebuild').waitFor()
    // Embeddings wait until released, so the run can be caught half-way.
    let release
    rig.ollama.embedGate = new Promise((ok) => (release = ok))
    const before = rig.ollama.embedRequests.length
    await page.getByTestId('reindex-rebuild').click()
    const active = page.getByTestId('reindex-active')
    await active.getByText('Reindexing in progress...').waitFor()
    await until(() => rig.ollama.embedRequests.length > before, 'the reindex to ask for an embedding')
    await active.getByText('0 / 3 conversations').waitFor()
    await page.getByTestId('reindex-pause').click()
    await active.getByText('Reindexing paused').waitFor()
    await page.getByTestId('reindex-resume').waitFor()
    rig.ollama.embedGate = null
    release()
    await page.getByTestId('reindex-resume').click()
    await page.getByTestId('reindex-last-completed').getByText('Last reindexing completed just now.').waitFor()
    const state = await page.evaluate(() => window.tolvarBindings.cmd.ConversationsService.GetReindexState())
    assert.equal(state.status, 'completed')
    assert.equal(state.processed_count, 3)
    assert.equal(state.failed_count, 0)
    assert.equal(state.total_conversations, 3)
    assert.deepEqual(unexpected(page), [])
    await page.close()
  })
})
