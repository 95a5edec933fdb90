// Two copies of the program over one data folder, as two users of one machine account
// may run them: the first holds the search index, the second says so on its search
// screens and catches up once it is free; a corpus run of the first shows as going on in
// the second (never as a run an ended process left), and the second searches the corpus
// once it is done. Embeddings come from a fake Ollama server on 127.0.0.1.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, openSearchSettings, openShellPage, startDevshell, startFakeOllama, until } from './harness.mjs'

const model = 'nomic-embed-text'
const inUse = 'in use by another Tolvar window'

async function openCorpusIndex(page, name) {
  await page.locator('[data-sidebar-button="corpus"]').click()
  await page.getByTestId('secondary-sidebar').getByText(name, { exact: true }).click()
  await page.locator('[data-subtab="index"]').click()
}

const rig = {}
before(async () => {
  rig.ollama = await startFakeOllama({ models: [`${model}:latest`] })
  rig.base = await mkdtemp(join(tmpdir(), 'tolvar-two-windows-'))
  rig.first = await startDevshell({ base: rig.base })
  rig.browser = await launchBrowser()
})
after(async () => {
  await rig.browser?.close()
  await rig.second?.stop()
  await rig.first?.stop()
  await rig.ollama?.close()
  if (rig.base) await rm(rig.base, { recursive: true, force: true })
})

describe('two windows over one data folder', () => {
  it('the second says the index is in use, sees the first one run, and catches up', async () => {
    const first = await openShellPage(rig.browser, rig.first)
    await first.evaluate(async (url) => {
      const { App, ConversationsService } = window.tolvarBindings.cmd
      await App.CompleteSetup()
      await App.SaveOllamaSettings({ enabled: true, base_url: url, models: [] })
      await App.RefreshOllamaModels()
      await ConversationsService.ChangeEmbeddingModel('nomic-embed-text')
    }, rig.ollama.url)

    const docs = join(rig.base, 'docs')
    await mkdir(docs, { recursive: true })
    await writeFile(join(docs, 'tractor.txt'), 'Mechanics replaced the gearbox of the old tractor on Monday.\n')
    for (let i = 0; i < 6; i++) await writeFile(join(docs, `note-${i}.txt`), `Field note ${i} about the weather.`)
    const id = await first.evaluate(async (docs) => {
      const { CorpusService } = window.tolvarBindings.cmd
      const c = await CorpusService.CreateCorpus({ name: 'Farm Library', description: 'Farm notes' })
      await CorpusService.AddCorpusFolder(c.id, docs, true)
      await CorpusService.UpdateCorpus(c.id, { embedding_model: 'nomic-embed-text' })
      return c.id
    }, docs)

    // The second window starts while the first holds the search index.
    rig.second = await startDevshell({ base: rig.base })
    const second = await openShellPage(rig.browser, rig.second)
    await openSearchSettings(second)
    await second.getByTestId('search-current-model').waitFor()
    assert.equal(await second.getByTestId('search-not-set-up').count(), 0, 'search is set up, not "not set up"')
    await second.getByTestId('reindex-rebuild').click()
    await second.getByTestId('reindex-action-error').getByText(inUse, { exact: false }).waitFor()
    const refused = await second.evaluate(() =>
      window.tolvarBindings.cmd.ConversationsService.SearchConversations('gearbox', 5).then(
        () => 'answered',
        (err) => String(err?.message ?? err),
      ),
    )
    assert.match(refused, new RegExp(inUse))

    // The first window indexes the corpus and waits inside its third embedding.
    rig.ollama.hold = rig.ollama.embedRequests.length + 3
    await first.evaluate((id) => window.tolvarBindings.cmd.CorpusService.StartCorpusIndexing(id), id)
    await until(() => rig.ollama.embedRequests.length >= rig.ollama.hold, 'the first window to reach its held embedding', 30)

    // The second window sees that run going on, and cannot start one of its own.
    await openCorpusIndex(second, 'Farm Library')
    const status = second.getByTestId('index-status')
    await status.getByText('Indexing in progress...').waitFor()
    const state = await second.evaluate((id) => window.tolvarBindings.cmd.CorpusService.GetCorpusIndexState(id), id)
    assert.equal(state.status, 'running')
    assert.deepEqual(state.errors ?? [], [], 'no "interrupted by application restart" for a live run')

    rig.ollama.release()
    await second.getByTestId('index-completed').getByText('Indexed 7 documents. Search functionality is available.').waitFor({ timeout: 60_000 })
    await second.locator('[data-subtab="search"]').click()
    await second.getByTestId('corpus-search-input').fill('gearbox of the old tractor')
    await second.getByTestId('corpus-search-input').press('Enter')
    await second.locator('[data-role="result-file"]').first().getByText(join(docs, 'tractor.txt'), { exact: true }).waitFor()

    // The first window ends: the second opens the search index and answers.
    await first.close()
    await rig.first.stop()
    rig.first = null
    await until(
      () =>
        second.evaluate(() =>
          window.tolvarBindings.cmd.ConversationsService.SearchConversations('gearbox', 5).then(
            () => true,
            () => false,
          ),
        ),
      'the second window to open the search index',
      60,
    )
    await openSearchSettings(second)
    await second.getByTestId('reindex-rebuild').click()
    await second.getByTestId('reindex-last-completed').waitFor({ timeout: 60_000 })
    assert.deepEqual(second.errors, [])
  })
})
