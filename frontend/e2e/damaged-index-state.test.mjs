// A damaged corpus index state and a damaged conversation reindex state, through
// tools/devshell: each file is kept beside as "<name>.damaged-<time>", the screens say so,
// the corpus still answers searches from what is stored, and a start indexes again.
// Embeddings come from a fake Ollama server on 127.0.0.1.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { addFarmCorpus, openShellPage, startDevshell, testRig } from './harness.mjs'

const model = 'nomic-embed-text'
const rig = testRig({ ollama: { models: [`${model}:latest`] }, shell: null, base: 'tolvar-damaged-state-' })

async function kept(dir, name) {
  return (await readdir(dir)).filter((f) => f.startsWith(`${name}.damaged-`))
}

describe('damaged state files', () => {
  it('are kept beside, shown as damaged, and never lock the corpus or the reindex out', async () => {
    rig.shell = await startDevshell({ base: rig.base })
    let page = await openShellPage(rig.browser, rig.shell)
    const docs = join(rig.base, 'docs')
    await mkdir(docs, { recursive: true })
    await writeFile(join(docs, 'tractor.txt'), 'Mechanics replaced the gearbox of the old tractor on Monday.\n')
    await writeFile(join(docs, 'bees.txt'), 'Beekeepers harvest honey from the hives in August.\n')
    const id = await addFarmCorpus(page, rig.ollama.url, docs, { recursive: true })
    await page.evaluate(async (id) => {
      const { CorpusService } = window.tolvarBindings.cmd
      await CorpusService.StartCorpusIndexing(id)
      for (;;) {
        const s = await CorpusService.GetCorpusIndexState(id)
        if (s?.status === 'completed') return
        await new Promise((ok) => setTimeout(ok, 50))
      }
    }, id)
    await page.close()
    await rig.shell.stop()

    const corpusDir = join(rig.base, 'corpus', id)
    const stateDir = join(rig.base, 'search_state')
    await mkdir(stateDir, { recursive: true })
    const corpusGarbage = 'session_id: [unclosed\nstatus: compl'
    const reindexGarbage = '{"session_id": "s", "status": '
    await writeFile(join(corpusDir, 'index_state.yaml'), corpusGarbage)
    await writeFile(join(stateDir, 'reindex_state.json'), reindexGarbage)

    rig.shell = await startDevshell({ base: rig.base })
    page = await openShellPage(rig.browser, rig.shell)
    await page.locator('[data-sidebar-button="corpus"]').click()
    await page.getByTestId('secondary-sidebar').getByText('Farm Library', { exact: true }).click()
    await page.locator('[data-subtab="index"]').click()
    const notice = page.getByTestId('index-state-damaged')
    await notice.getByText('The saved index state could not be read and is kept as index_state.yaml.damaged-', { exact: false }).waitFor()
    const [corpusKept] = await kept(corpusDir, 'index_state.yaml')
    assert.equal(await readFile(join(corpusDir, corpusKept), 'utf8'), corpusGarbage)
    assert.match(await notice.innerText(), new RegExp(corpusKept.replace(/[.]/g, '\\.')))

    // What is stored still answers.
    await page.locator('[data-subtab="search"]').click()
    await page.getByTestId('corpus-search-input').fill('gearbox of the old tractor')
    await page.getByTestId('corpus-search-input').press('Enter')
    await page.locator('[data-role="result-file"]').first().getByText(join(docs, 'tractor.txt'), { exact: true }).waitFor()

    // A start indexes, and the notice goes.
    await page.locator('[data-subtab="index"]').click()
    await page.getByTestId('start-indexing').click()
    await page.getByTestId('index-completed').getByText('Indexed 2 documents. Search functionality is available.').waitFor({ timeout: 60_000 })
    assert.equal(await notice.count(), 0)

    // The reindex state: kept, shown, and a rebuild starts afresh.
    const panel = page.locator('[data-testid="secondary-sidebar"][data-panel="settings"]')
    await page.locator('[data-sidebar-button="settings"]').click()
    await panel.locator('[data-settings-item="search"]').click()
    const reindexNotice = page.getByTestId('reindex-state-damaged')
    await reindexNotice.getByText('The saved reindex state could not be read and is kept as reindex_state.json.damaged-', { exact: false }).waitFor()
    const [reindexKept] = await kept(stateDir, 'reindex_state.json')
    assert.equal(await readFile(join(stateDir, reindexKept), 'utf8'), reindexGarbage)
    await page.getByTestId('reindex-rebuild').click()
    await page.getByTestId('reindex-last-completed').waitFor({ timeout: 60_000 })
    assert.equal(await reindexNotice.count(), 0)
    assert.deepEqual(page.errors, [])
  })
})
