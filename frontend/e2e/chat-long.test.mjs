// A long conversation and the tabs that hold one, through tools/devshell and a fake Ollama
// server on 127.0.0.1. The page keeps the elements of the messages near the view only: after
// many long turns its element count stays within a bound, and every message read back as it is
// scrolled into view reads as it did (text, highlighted code, copy buttons), the list as long
// as before. A tab that is closed leaves no element and no record of its conversation behind.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { ask, openChatPage, testRig, until } from './harness.mjs'
import { longAnswer, streamAnswer } from './longAnswer.mjs'

const model = 'tiny:latest'
const fences = 6
// Each answer names its turn, so one read back can be told from another.
const answerFor = (word) => longAnswer(24_000, fences, `That is all about ${word}.`)

const rig = testRig({
  ollama: {
    model,
    async chat(request, res) {
      const word = /about (\w+)/.exec(request.messages.at(-1).content)?.[1] ?? 'nothing'
      const text = answerFor(word)
      await streamAnswer(res, model, text, { size: 4000, perSecond: 200 })
    },
  },
})

// Waits for the answer to the question just sent to be final: its sentinel shown, not
// streaming, every copy button in place.
async function finalAnswer(page, count, word) {
  await page.waitForFunction(
    ({ count, sentinel }) => {
      const all = document.querySelectorAll('[data-role="assistant"]')
      const a = all[count - 1]
      return (
        all.length === count &&
        a.textContent.includes(sentinel) &&
        !a.querySelector('[data-streaming]') &&
        a.querySelectorAll('.code-copy-button').length === 6 &&
        // A fence that closed far behind its highlighting shows plain until it is swapped.
        !a.querySelector('pre.code-pending')
      )
    },
    { count, sentinel: `That is all about ${word}.` },
    { timeout: 120_000, polling: 50 },
  )
}

// Waits for answer `index` to read as `was`; says how it differs if it never does.
async function readsAs(page, index, was) {
  try {
    await until(async () => JSON.stringify(await page.evaluate(readAnswer, index)) === JSON.stringify(was), `answer ${index} read back as it was`, 60)
  } catch (err) {
    const now = await page.evaluate(readAnswer, index)
    const where = await page.evaluate((index) => {
      const a = document.querySelectorAll('[data-role="assistant"]')[index]
      const list = document.querySelector('[data-testid="message-list"]').getBoundingClientRect()
      return `far ${a.hasAttribute('data-far')}, top ${Math.round(a.getBoundingClientRect().top - list.top)}, bottom ${Math.round(a.getBoundingClientRect().bottom - list.top)}`
    }, index)
    const differs = !now ? 'nothing shown' : now.text !== was.text ? 'its text' : JSON.stringify(now.blocks.find((b, i) => JSON.stringify(b) !== JSON.stringify(was.blocks[i]))).slice(0, 400)
    throw new Error(`${err.message}: ${where}; differs in ${differs}`)
  }
}

// What an answer reads as: its text, and per fence its language, code and the colours of
// its first tokens, and whether it has a copy button.
function readAnswer(index) {
  const a = document.querySelectorAll('[data-role="assistant"]')[index]
  const area = a?.querySelector('[data-role="markdown"]')
  if (!area) return null
  const blocks = [...area.querySelectorAll('pre.shiki')].map((pre) => ({
    language: [...pre.classList].find((c) => c.startsWith('language-')) ?? '',
    code: pre.querySelector('code').textContent,
    colours: [...pre.querySelectorAll('.line > span[class]')].slice(0, 40).map((s) => s.getAttribute('class')),
    copy: Boolean(pre.parentElement.querySelector(':scope > .code-copy-button')),
  }))
  return { text: area.textContent, blocks }
}

async function collect(cdp) {
  // The last subject of a regular expression is held by the page: make it a small one.
  await cdp.send('Runtime.evaluate', { expression: '/x/.exec("x"); 0' })
  for (let i = 0; i < 3; i++) await cdp.send('HeapProfiler.collectGarbage')
}

// The strings of the page's script heap that hold `word`.
async function heapStringsWith(cdp, word) {
  let json = ''
  const onChunk = ({ chunk }) => (json += chunk)
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk)
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false })
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk)
  return JSON.parse(json).strings.filter((s) => s.includes(word)).length
}

describe('a long conversation', () => {
  it('keeps the elements near the view only, and reads the same when scrolled back', async () => {
    const page = await openChatPage(rig, model)
    const turns = 16
    const seen = []
    const elements = []
    const perAnswer = []
    for (let i = 0; i < turns; i++) {
      const word = `turn${i}`
      await ask(page, `Tell me about ${word}.`)
      await finalAnswer(page, i + 1, word)
      seen.push(await page.evaluate(readAnswer, i))
      elements.push(await page.evaluate(() => document.getElementsByTagName('*').length))
      perAnswer.push(await page.evaluate(() => [...document.querySelectorAll('[data-role="assistant"]')].at(-1).getElementsByTagName('*').length))
    }
    assert.ok(seen.every((s) => s && s.blocks.length === fences && s.blocks.every((b) => b.copy && b.colours.length > 0)))
    // The page holds the view and its margin: a few answers' elements, however many turns
    // there were (an answer alone holds thousands).
    const answer = Math.max(...perAnswer)
    assert.ok(answer > 1000, `an answer holds ${answer} elements`)
    const bound = elements[0] + 3 * answer
    assert.ok(Math.max(...elements) < bound, `elements after each turn: ${elements.join(', ')}; an answer's: ${perAnswer.join(', ')}`)

    // Up to each answer in turn, the last first, and down again: each as it was read.
    const list = page.getByTestId('message-list')
    const height = await list.evaluate((el) => el.scrollHeight)
    // A reader's move up first, which leaves the bottom: the list no longer follows it.
    await list.evaluate((el) => (el.scrollTop -= 200))
    await page.waitForFunction(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(true)))))
    for (let index = turns - 1; index >= 0; index--) {
      await page.evaluate((index) => {
        const list = document.querySelector('[data-testid="message-list"]')
        const a = document.querySelectorAll('[data-role="assistant"]')[index]
        list.scrollTop += a.getBoundingClientRect().top - list.getBoundingClientRect().top
      }, index)
      await readsAs(page, index, seen[index])
    }
    const atTop = await page.evaluate(() => document.getElementsByTagName('*').length)
    assert.ok(atTop < bound, `${atTop} elements at the top`)
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight))
    await readsAs(page, turns - 1, seen[turns - 1])
    const again = await list.evaluate((el) => el.scrollHeight)
    // To within a line over all the turns: a fence made skippable at a height of its own may
    // take a few pixels more or less once shown again.
    assert.ok(Math.abs(again - height) <= 24, `the list is ${again} px high, ${height} before`)
    await page.close()
  })
})

describe('a closed tab', () => {
  it('leaves no element or record of its conversation behind', async () => {
    const page = await openChatPage(rig, model)
    const cdp = await page.context().newCDPSession(page)
    await collect(cdp)
    const before = (await cdp.send('Memory.getDOMCounters')).nodes
    const word = `quokka${Date.now()}`
    await ask(page, 'Tell me about it.')
    // The question names no word of the answer: the conversation's title is listed after.
    await until(() => page.locator('[data-role="assistant"]').count().then((n) => n === 1), 'the answer', 60)
    await finalAnswer(page, 1, 'it')
    await ask(page, `Now about ${word}.`)
    await finalAnswer(page, 2, word)
    assert.ok((await heapStringsWith(cdp, word)) > 0, 'the answer is in the page')

    await page.getByTestId('new-tab').click()
    await until(() => page.locator('[role="tab"]').count().then((n) => n === 2), 'a second tab', 60)
    const first = page.locator('[role="tab"]').first()
    await first.hover()
    await first.locator('[data-role="close-tab"]').click()
    await until(() => page.locator('[role="tab"]').count().then((n) => n === 1), 'the tab closed', 60)
    await until(() => page.locator('[data-role="assistant"]').count().then((n) => n === 0), 'its messages gone', 60)

    await collect(cdp)
    const after = (await cdp.send('Memory.getDOMCounters')).nodes
    assert.ok(after < before + 500, `${after} nodes after the tab closed, ${before} before it opened`)
    assert.equal(await heapStringsWith(cdp, word), 0, 'no string of its conversation is left')
    await page.close()
  })
})
