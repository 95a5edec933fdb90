// How a turn shows what was sent and how it ended, through tools/devshell with the real
// back end and a fake Ollama server on 127.0.0.1: attachments that cannot be sent are
// named, a sent image shows in the question at once, a stop inside a code block closes
// the block before its marker and leaves no Stop tooltip behind, and closing the tab of a running turn stops the turn.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ask, launchBrowser, mod, ollamaLine, openChatPage, openShellPage, resultsDir, selectOllamaModel, testRig, until } from './harness.mjs'

const model = 'tiny:latest'
// The smallest PNG: one transparent pixel.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
)

// Each turn is answered by the next script: 'done' answers at once; 'hold' streams its
// text and then waits until the request goes away, noting that in `closed`.
const scripts = []
const closed = []
let files

const rig = testRig({
  ollama: {
    model,
    async chat(_request, res) {
      const script = scripts.shift() ?? { kind: 'done', text: 'ok' }
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(ollamaLine(model, script.text, { done: false }))
      if (script.kind === 'done') {
        res.end(ollamaLine(model, '', { done: true, done_reason: 'stop', prompt_eval_count: 3, eval_count: 2 }))
        return
      }
      await new Promise((ok) => res.once('close', ok))
      closed.push(script.text)
    },
  },
  results: true,
  async afterStart() {
    files = await mkdtemp(join(tmpdir(), 'tolvar-e2e-files-'))
    await writeFile(join(files, 'dot.png'), png)
    await writeFile(join(files, 'words.png'), 'not an image at all\n')
    await writeFile(join(files, 'notes.txt'), 'plain words\n')
  },
  async afterStop() {
    if (files) await rm(files, { recursive: true, force: true })
  },
})

describe('chat turns over the real back end', () => {
  it('names what was not sent and shows a sent image in the question at once', async () => {
    const page = await openChatPage(rig, model)
    await page.evaluate(
      (paths) => window.tolvarBindings.cmd.DevShell.QueueDialog(paths),
      [join(files, 'dot.png'), join(files, 'words.png'), join(files, 'notes.txt')],
    )
    await page.getByTestId('attach-button').click()
    // The page refuses by name what it knows it cannot send.
    await page.getByText('Not attached: notes.txt. Only images and PDF files can be sent.').waitFor()
    await ask(page, 'What is in these?')

    const question = page.locator('[data-role="user"]').last()
    // The back end finds no image in words.png and says so in the turn.
    await question.getByText(/^Not sent: .*words\.png \(text\/plain; charset=utf-8\); only images and PDF files can be attached\.$/).waitFor()
    const image = question.locator('[data-role="image"] img')
    await image.waitFor()
    assert.match(await image.getAttribute('src'), /^data:image\/png;base64,/)
    await page.locator('[data-role="assistant"]').last().getByText('ok', { exact: true }).waitFor()
    const sent = rig.ollama.requests.at(-1).messages.at(-1)
    assert.equal(sent.images?.length, 1)
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  it('a stop inside a code block closes the block, then shows the marker', async () => {
    const page = await openChatPage(rig, model)
    scripts.push({ kind: 'hold', text: 'Here:\n\n```sh\nls -la' })
    await ask(page, 'List the files')
    const answer = page.locator('[data-role="assistant"]').last()
    await answer.locator('pre').getByText('ls -la').waitFor()
    const stop = page.getByTestId('stop-button')
    assert.equal((await stop.innerText()).trim(), 'Stop')
    await stop.evaluate((el) => (window.__stopButton = el))
    await stop.click()
    await answer.getByText('[Response interrupted by user]').waitFor()
    assert.doesNotMatch(await answer.locator('pre').innerText(), /interrupted/)
    await page.getByTestId('send-button').waitFor()
    // The pointer still rests where Stop was. The tooltip it shows belongs to the
    // element under it: that must be the same button, now saying Send, with no
    // "Stop" left anywhere to show.
    const box = await page.getByTestId('send-button').boundingBox()
    const under = await page.evaluate(({ x, y }) => {
      const button = document.elementFromPoint(x, y)?.closest('button')
      return {
        title: button?.title,
        hovered: button?.matches(':hover'),
        sameButton: button === window.__stopButton,
        stopTitles: document.querySelectorAll('[title="Stop"]').length,
        tooltips: [...document.querySelectorAll('[role="tooltip"]')].filter((t) => t.checkVisibility()).length,
      }
    }, { x: box.x + box.width / 2, y: box.y + box.height / 2 })
    assert.deepEqual(under, { title: 'Send', hovered: true, sameButton: true, stopTitles: 0, tooltips: 0 })
    await page.screenshot({ path: join(resultsDir, 'chat-stopped.png') })
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  it('closing the tab of a running turn stops the turn', async () => {
    const page = await openChatPage(rig, model)
    scripts.push({ kind: 'hold', text: 'A long answer begins' })
    await ask(page, 'Tell me everything')
    await page.locator('[data-role="assistant"]').last().getByText('A long answer begins').waitFor()
    const running = page.locator('[role="tab"][aria-selected="true"]')
    await running.hover()
    await running.locator('[data-role="close-tab"]').click()
    await until(() => closed.includes('A long answer begins'), 'closing the tab to end the model request')
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })
})

describe('the chat column (screenshots)', () => {
  for (const dark of [false, true]) {
    it(`a finished turn in the ${dark ? 'dark' : 'light'} theme`, async () => {
      const page = await openChatPage(rig, model)
      await page.evaluate((d) => localStorage.setItem('tolvar-dark-mode', String(d)), dark)
      await page.reload()
      await selectOllamaModel(page, model)
      scripts.push({ kind: 'done', text: 'A short answer with `code` and a list:\n\n- one\n- two' })
      await ask(page, 'How should the chat look?')
      await page.locator('[data-role="assistant"]').last().getByText('two').waitFor()
      await page.locator('[data-role="assistant"] [data-role="actions"]').last().waitFor()
      // The column is capped and centred; the question is a card.
      const column = await page.locator('[data-role="chat-column"]').boundingBox()
      assert.ok(column.width <= 860, `column ${column.width} px wide`)
      const list = await page.getByTestId('message-list').boundingBox()
      assert.ok(Math.abs(column.x - list.x - (list.width - column.width) / 2) < 20, 'column not centred')
      await page.screenshot({ path: join(resultsDir, `chat-column-${dark ? 'dark' : 'light'}.png`) })
      assert.deepEqual([...page.errors, ...page.consoleErrors], [])
      await page.close()
    })
  }
})

describe('a narrow window', () => {
  it('at 800 px with the sidebar open "+" stays in view, and a new tab has its message box focused', async () => {
    const narrow = await launchBrowser({ width: 800, height: 600 })
    try {
      const page = await openShellPage(narrow, rig.shell)
      await page.evaluate(() => window.tolvarBindings.cmd.App.CompleteSetup())
      await page.reload()
      await page.locator('[role="tab"]').first().waitFor()
      for (let i = 0; i < 2; i++) await page.getByTestId('new-tab').click()
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'chat-textarea')
      await page.keyboard.press(`${mod}+Shift+P`)
      await page.getByTestId('secondary-sidebar').waitFor()
      const plus = await page.getByTestId('new-tab').boundingBox()
      assert.ok(plus && plus.x + plus.width <= 800, `"+" at ${JSON.stringify(plus)}`)
      const hit = await page.evaluate(
        ({ x, y }) => document.elementFromPoint(x, y)?.closest('[data-testid="new-tab"]') !== null,
        { x: plus.x + plus.width / 2, y: plus.y + plus.height / 2 },
      )
      assert.ok(hit, '"+" is covered')
      assert.deepEqual(page.errors, [])
      await page.close()
    } finally {
      await narrow.close()
    }
  })
})
