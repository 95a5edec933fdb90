// A corpus whose indexing was cut by kill -9, through tools/devshell: the next start shows
// the run paused, with the documents done so far and no error for the kill, and Resume
// takes it to the end without doing those again. Embeddings come from a fake Ollama
// server on 127.0.0.1.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { addFarmCorpus, openShellPage, startDevshell, testRig, until } from './harness.mjs'

const model = 'nomic-embed-text'
const rig = testRig({ ollama: { models: [`${model}:latest`] }, shell: null, base: 'tolvar-corpus-killed-' })

describe('a corpus run cut by kill -9', () => {
  it('waits to be resumed, with no error for the kill, and resumes to the end', async () => {
    rig.shell = await startDevshell({ base: rig.base })
    const page = await openShellPage(rig.browser, rig.shell)
    const docs = join(rig.base, 'docs')
    await mkdir(docs, { recursive: true })
    const texts = ['Mechanics replaced the gearbox of the old tractor.', 'Beekeepers harvest honey in August.', 'The mill grinds wheat into flour.']
    for (const [i, text] of texts.entries()) await writeFile(join(docs, `note-${i}.txt`), `${text}\n`)
    const id = await addFarmCorpus(page, rig.ollama.url, docs)
    // The second file's embedding is held: the run is killed while on it.
    rig.ollama.hold = rig.ollama.embedRequests.length + 2
    await page.evaluate((id) => window.tolvarBindings.cmd.CorpusService.StartCorpusIndexing(id), id)
    await until(() => rig.ollama.embedRequests.length >= rig.ollama.hold, 'the run to reach the second file')
    const stateFile = join(rig.base, 'corpus', id, 'index_state.yaml')
    await until(async () => /processed_count: 1\b/.test(await readFile(stateFile, 'utf8').catch(() => '')), 'the first file to be counted')
    await page.close()
    await rig.shell.kill()
    rig.shell = null
    assert.match(await readFile(stateFile, 'utf8'), /status: running/)
    rig.ollama.hold = 0
    rig.ollama.release()

    rig.shell = await startDevshell({ base: rig.base })
    const shown = await openShellPage(rig.browser, rig.shell)
    await shown.locator('[data-sidebar-button="corpus"]').click()
    await shown.getByTestId('secondary-sidebar').getByText('Farm Library', { exact: true }).click()
    await shown.locator('[data-subtab="index"]').click()
    await shown.getByTestId('index-status').getByText('Indexing paused').waitFor()
    await shown.getByTestId('index-progress').getByText('1 / 3 documents').waitFor()
    assert.equal(await shown.getByText('error(s) occurred', { exact: false }).count(), 0)
    const state = await shown.evaluate((id) => window.tolvarBindings.cmd.CorpusService.GetCorpusIndexState(id), id)
    assert.equal(state.status, 'paused')
    assert.deepEqual(state.errors ?? [], [])

    const before = rig.ollama.embedRequests.length
    await shown.getByTestId('resume-indexing').click()
    await shown.getByTestId('index-completed').getByText('Indexed 3 documents. Search functionality is available.').waitFor()
    const again = rig.ollama.embedRequests.slice(before).filter((r) => String(r.input).includes(texts[0]))
    assert.deepEqual(again, [], 'the file done before the kill is not embedded again')
    assert.deepEqual(shown.errors, [])
    await shown.close()
  })
})
