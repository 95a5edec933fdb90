// Corpora on the main road, through tools/devshell (the real back end) and a fake Ollama
// embedding server on 127.0.0.1: a corpus is created in its tab, gets a folder of text,
// Markdown, HTML and a PDF, is indexed in the background while the page polls its
// progress (paused and resumed on the way), is searched, and is deleted.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdir, readdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { openShellPage, testRig } from './harness.mjs'

const model = 'nomic-embed-text'

// A PDF of two pages with one line of known text each, offsets exact.
function twoPagePDF(first, second) {
  const content = (t) => `BT /F1 12 Tf 20 50 Td (${t}) Tj ET`
  const s1 = content(first)
  const s2 = content(second)
  const page = (c) => `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 100] /Contents ${c} 0 R /Resources << /Font << /F1 7 0 R >> >> >>`
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>',
    page(4),
    `<< /Length ${s1.length} >>\nstream\n${s1}\nendstream`,
    page(6),
    `<< /Length ${s2.length} >>\nstream\n${s2}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ]
  let pdf = '%PDF-1.4\n'
  const offsets = []
  objects.forEach((o, i) => {
    offsets.push(pdf.length)
    pdf += `${i + 1} 0 obj\n${o}\nendobj\n`
  })
  const xref = pdf.length
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`
  for (const off of offsets) pdf += `${String(off).padStart(10, '0')} 00000 n \n`
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`
  return pdf
}

const rig = testRig({
  ollama: { models: [model] },
  async afterStart({ shell }) {
    const docs = join(shell.base, 'docs')
    await mkdir(join(docs, 'more'), { recursive: true })
    await writeFile(join(docs, 'orchard.md'), '# Orchard\n\nThe apple trees need pruning before the first frost.\n')
    await writeFile(join(docs, 'tractor.txt'), 'Mechanics replaced the gearbox of the old tractor on Monday.\n')
    await writeFile(join(docs, 'bees.html'), '<html><body><p>Beekeepers harvest honey from the hives in August.</p></body></html>')
    await writeFile(join(docs, 'manual.pdf'), twoPagePDF('Lighthouse keepers log every passing ship', 'The foghorn sounds at dusk'))
    for (let i = 0; i < 24; i++) await writeFile(join(docs, 'more', `note-${String(i).padStart(2, '0')}.txt`), `Field note ${i} about the weather.`)
  },
})

describe('corpora over the real back end', () => {
  it('creates, indexes with progress, pauses and resumes, searches and deletes a corpus', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.evaluate(async (url) => {
      const app = window.tolvarBindings.cmd.App
      await app.CompleteSetup()
      await app.SaveOllamaSettings({ enabled: true, base_url: url, models: [] })
      await app.RefreshOllamaModels()
      // Search (and with it corpus indexing) is there once a search key is stored.
      await app.SaveVoyageAPIKey('pa-' + 'k'.repeat(40))
    }, rig.ollama.url)
    await page.reload()
    await page.locator('[role="tab"]').first().waitFor()

    await page.locator('[data-sidebar-button="corpus"]').click()
    const sidebar = page.getByTestId('secondary-sidebar')
    await sidebar.getByText('No corpus collections yet').waitFor()
    await sidebar.getByRole('button', { name: 'New Corpus' }).click()
    await page.getByTestId('corpus-name-input').fill('ab')
    await page.getByTestId('corpus-description-input').fill('Farm notes')
    await page.getByTestId('create-corpus-submit').click()
    await page.getByText('Corpus name must be at least 3 characters').waitFor()
    await page.getByTestId('corpus-name-input').fill('Farm Library')
    await page.getByTestId('create-corpus-submit').click()
    await page.getByTestId('corpus-title').getByText('Farm Library').waitFor()

    const docs = join(rig.shell.base, 'docs')
    await page.getByTestId('corpus-folder-input').fill(docs)
    await page.getByTestId('corpus-add-folder').click()
    await page.getByTestId('corpus-folders').getByText(docs, { exact: true }).waitFor()
    await page.getByTestId('corpus-folders').getByText('Includes subfolders recursively').waitFor()

    await page.locator('[data-subtab="index"]').click()
    await page.getByTestId('corpus-model-select').selectOption(model)
    await page.getByTestId('ollama-setup').getByText('Model Installation: Installed').waitFor()
    // Nothing is missing and nothing was indexed before: no "Setup Required", no model change.
    await page.getByTestId('ollama-setup').getByText('Ollama is set up').waitFor()
    assert.equal(await page.getByText('Setup Required').count(), 0)
    await page.getByTestId('index-management').getByText('No index exists for this corpus yet.', { exact: false }).waitFor()
    assert.equal(await page.getByText('The embedding model has been changed').count(), 0)
    assert.equal(await page.getByTestId('model-change-warning').count(), 0)
    rig.ollama.hold = 6
    await page.getByTestId('save-reindex').click()

    // The run waits inside an embedding request: progress stands part way.
    const progress = page.getByTestId('index-progress')
    await page.getByTestId('index-status').getByText('Indexing in progress...').waitFor()
    await progress.getByText('5 / 28 documents').waitFor()
    await page.getByText('18% complete').waitFor()
    await page.getByTestId('pause-indexing').click()
    await page.getByTestId('index-status').getByText('Indexing paused').waitFor()
    rig.ollama.release()
    assert.equal(await progress.innerText(), '5 / 28 documents')
    await page.getByTestId('resume-indexing').click()

    const done = page.getByTestId('index-completed')
    await done.waitFor()
    await done.getByText('Indexed 28 documents. Search functionality is available.').waitFor()
    await done.getByText('Last updated just now').waitFor()

    await page.locator('[data-subtab="search"]').click()
    await page.getByTestId('corpus-search-input').fill('gearbox of the old tractor')
    await page.getByTestId('corpus-search-input').press('Enter')
    const first = page.locator('[data-role="search-result"]').first()
    await first.waitFor()
    assert.equal(await first.locator('[data-role="result-file"]').innerText(), join(docs, 'tractor.txt'))
    assert.match(await first.locator('[data-role="result-score"]').innerText(), /^Score: (0|1)\.\d{3}$/)
    assert.match(await first.locator('[data-role="result-content"]').innerText(), /gearbox of the old tractor/)
    await page.getByText(/^Results \(\d+\):$/).waitFor()

    await page.getByTestId('corpus-search-input').fill('foghorn at dusk')
    await page.getByTestId('corpus-search-button').click()
    await page.locator('[data-role="result-file"]').first().getByText(join(docs, 'manual.pdf'), { exact: true }).waitFor()

    // Another model for an indexed corpus: the re-index warning reads in both themes.
    await page.locator('[data-subtab="index"]').click()
    await page.getByTestId('corpus-model-select').selectOption('voyage-3.5-lite')
    const warning = page.getByTestId('model-change-warning')
    await warning.waitFor()
    for (const dark of [true, false]) {
      const { ratio, colors } = await warning.evaluate((el, dark) => {
        document.documentElement.classList.toggle('dark', dark)
        const rgb = (c) => c.match(/[\d.]+/g).slice(0, 4).map(Number)
        const lum = ([r, g, b]) => {
          const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
        }
        let bg = el
        while (bg && (getComputedStyle(bg).backgroundColor === 'rgba(0, 0, 0, 0)' || rgb(getComputedStyle(bg).backgroundColor)[3] === 0)) bg = bg.parentElement
        const a = lum(rgb(getComputedStyle(el).color))
        const b = lum(rgb(getComputedStyle(bg ?? document.body).backgroundColor))
        const colors = `${getComputedStyle(el).color} on ${getComputedStyle(bg ?? document.body).backgroundColor}`
        return { ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), colors }
      }, dark)
      assert.ok(ratio >= 3, `warning contrast ${ratio.toFixed(2)} (${colors}) in the ${dark ? 'dark' : 'light'} theme`)
    }
    await page.getByTestId('corpus-model-select').selectOption(model)

    const folders = await readdir(join(rig.shell.base, 'corpus'))
    assert.equal(folders.length, 1)
    await page.getByTestId('delete-corpus').click()
    await page.getByTestId('confirm-delete-corpus').click()
    await page.getByTestId('corpus-details').waitFor({ state: 'detached' })
    if (!(await sidebar.isVisible())) await page.locator('[data-sidebar-button="corpus"]').click()
    await sidebar.getByText('No corpus collections yet').waitFor()
    assert.equal(existsSync(join(rig.shell.base, 'corpus', folders[0])), false)
    assert.deepEqual(page.errors, [])
  })
})
