// A long answer with many code fences streams in small pieces, fast, through tools/devshell
// from a fake Ollama server on 127.0.0.1: the page renders the growing answer far less often
// than pieces come in, once formatted it never falls back to plain text or an empty block
// (at the end of the stream, or while a grammar loads), and the final answer has every fence
// highlighted, js fences too. After a long answer the list ends at its bottom, and a reader
// who scrolled up is left where they are as the code they come to is laid out.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { ask, ollamaLine, openChatPage, testRig, until } from './harness.mjs'
import { longAnswer, streamAnswer } from './longAnswer.mjs'

const model = 'tiny:latest'
const sentinel = 'That is all there is to it.'
const fences = 20
const answer = longAnswer(30_000, fences, sentinel)

// An answer that stops in the middle of a long fence until the test lets it go on.
// Blank lines, and lines far wider than the view (the fence scrolls them).
const heldCode = Array.from({ length: 120 }, (_, i) => (i % 7 === 3 ? '' : `const v${i} = f(${i}) // line ${i}${i % 11 === 5 ? ' and more'.repeat(60) : ''}`)).join('\n')
const held = 'Before the code.\n\n```js\n' + heldCode + '\n```\n\nAfter the code.\n'
const holdAt = held.indexOf('// line 90') + 4
let letGo = () => {}

// The answer of a fast local model that writes at length: sent in one piece, or streamed.
const long = longAnswer(200_000, fences, sentinel)

const rig = testRig({
  ollama: {
    model,
    async chat(request, res) {
      const asked = request.messages.at(-1).content
      if (asked.includes('All at once')) return await streamAnswer(res, model, long, { size: long.length, perSecond: 1 })
      if (asked.includes('At length')) return await streamAnswer(res, model, long, { size: 400, perSecond: 250 })
      if (!asked.includes('Hold')) return await streamAnswer(res, model, answer, { size: 20, perSecond: 250 })
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      for (let at = 0; at < holdAt; at += 200) res.write(ollamaLine(model, held.slice(at, Math.min(at + 200, holdAt))))
      await new Promise((ok) => (letGo = ok))
      res.write(ollamaLine(model, held.slice(holdAt)))
      res.end(ollamaLine(model, '', { done: true, done_reason: 'stop', prompt_eval_count: 3, eval_count: 9 }))
    },
  },
})

// Counts the page's renders of Markdown and notes every moment the last answer, once shown
// formatted, is shown plain, empty or not at all.
function watchAnswer() {
  const w = (window.__watch = { renders: 0, formatted: false, lapses: [] })
  new PerformanceObserver((list) => (w.renders += list.getEntriesByName('tolvar-markdown').length)).observe({ type: 'measure' })
  const look = () => {
    const answers = document.querySelectorAll('[data-role="assistant"]')
    const last = answers[answers.length - 1]
    if (!last) return
    const area = last.querySelector('[data-role="markdown"]')
    const plain = last.querySelector('[data-role="plain"]')
    if (area && area.textContent.trim()) w.formatted = true
    else if (!w.formatted) return
    if (plain) w.lapses.push('plain')
    else if (!area) w.lapses.push('gone')
    else if (!area.textContent.trim()) w.lapses.push('empty')
  }
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
}

describe('a long answer streaming in', () => {
  it('is rendered at most once a frame and ends formatted without a plain moment', async () => {
    const page = await openChatPage(rig, model)
    await page.evaluate(watchAnswer)
    await ask(page, 'Explain it all, with code.')

    const last = page.locator('[data-role="assistant"]').last()
    await last.locator('.chat-text-block:not([data-streaming])').getByText(sentinel).waitFor({ timeout: 120_000 })
    await until(() => last.locator('.code-copy-button').count().then((n) => n === fences), 'the copy buttons of the final answer', 60)

    const chunks = page.frames.flat().filter((f) => f.type === 'event' && f.value?.type === 'chunk').length
    const watch = await page.evaluate(() => window.__watch)
    assert.ok(chunks > 500, `the answer came in many pieces (${chunks})`)
    assert.ok(watch.renders > 0, 'renders are measured')
    assert.ok(watch.renders * 4 < chunks, `${watch.renders} renders for ${chunks} pieces`)
    assert.deepEqual(watch.lapses, [])

    // Every fence highlighted, the js ones as well; the text complete.
    const pres = await last.locator('[data-role="markdown"] pre').evaluateAll((all) =>
      all.map((p) => ({ cls: p.className, colored: p.querySelectorAll('span[class^="token-"]').length })),
    )
    assert.equal(pres.length, fences)
    for (const pre of pres) {
      assert.match(pre.cls, /^shiki github-dark language-\w+$/)
      assert.ok(pre.colored > 3, `${pre.cls} is highlighted`)
    }
    assert.ok(pres.some((p) => p.cls.endsWith('language-js')))
    assert.equal(await last.locator('[data-role="markdown"] h2').count(), fences)
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  it('lets the fences of a long answer be skipped out of sight a few a frame as its turn ends', async () => {
    // Made skippable all at once, a long answer's fences were laid out anew in one task, which
    // held the page for a second in the window.
    const page = await openChatPage(rig, model)
    // Each frame from the question on, how many fences of the last answer may not be skipped
    // yet, and whether its turn has ended (its typing cursor gone).
    const watching = page.evaluate(
      (fences) =>
        new Promise((done) => {
          const seen = []
          const before = document.querySelectorAll('[data-role="assistant"]').length
          const look = () => {
            const answer = document.querySelectorAll('[data-role="assistant"]')[before]
            if (answer) {
              const codes = [...answer.querySelectorAll('[data-role="markdown"] pre > code')]
              const lines = answer.querySelectorAll('.code-block-wrapper[data-lines]').length
              const buttons = answer.querySelectorAll('.code-copy-button').length
              const ended = !answer.querySelector('[data-role="cursor"]')
              const now = { ended, lines, buttons, codes: codes.length }
              if (JSON.stringify(seen.at(-1)) !== JSON.stringify(now)) seen.push(now)
              if (ended && buttons === fences && !answer.querySelector('[data-streaming]')) return done(seen)
            }
            requestAnimationFrame(look)
          }
          look()
        }),
      fences,
    )
    await ask(page, 'Explain it all, with code.')
    const last = page.locator('[data-role="assistant"]').last()
    const frames = (await watching).filter((f) => f.ended && f.codes === fences)
    const between = frames.filter((f) => f.lines > 0 && f.lines < fences)
    assert.ok(between.length > 0, `some fences made skippable before the others: ${JSON.stringify(frames)}`)
    assert.deepEqual(frames.at(-1), { ended: true, lines: 0, buttons: fences, codes: fences })
    // The copy buttons come with the finished look, not before it.
    assert.ok(frames.every((f) => f.buttons === 0 || f.buttons === fences), JSON.stringify(frames))
    assert.equal(await last.locator('[data-lines]').count(), 0)
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  it('never skips the fences of an answer still streaming in, and they keep their height once they may be', async () => {
    // A fence of the streaming answer skipped as it went out of sight had all its lines
    // restyled: in the window, a hold of 100 to 250 ms each time a fence closed and the next
    // opened. Skippable from the answer's end on, out of sight, each keeps the height it had.
    const page = await openChatPage(rig, model)
    const watching = page.evaluate(
      (fences) =>
        new Promise((done) => {
          const before = document.querySelectorAll('[data-role="assistant"]').length
          const skipped = []
          // Each fence's height and length in the last frame it still had its streamed form:
          // the answer's last pieces may reach it after the turn's end.
          const streamed = []
          document.addEventListener(
            'contentvisibilityautostatechange',
            (e) => {
              const answer = document.querySelectorAll('[data-role="assistant"]')[before]
              if (e.skipped && answer?.contains(e.target) && e.target.hasAttribute('data-lines')) skipped.push(e.target.textContent.slice(0, 40))
            },
            true,
          )
          const sizes = (w) => [Math.round(w.getBoundingClientRect().height), w.querySelector('pre')?.textContent.length]
          const allSizes = (answer) => [...answer.querySelectorAll('.code-block-wrapper')].map(sizes)
          const look = () => {
            const answer = document.querySelectorAll('[data-role="assistant"]')[before]
            answer?.querySelectorAll('.code-block-wrapper').forEach((w, i) => {
              if (w.hasAttribute('data-lines')) streamed[i] = sizes(w)
            })
            if (answer && !answer.querySelector('[data-role="cursor"]')) {
              // Weighed once the answer's message is shown: sizes read inside a skipped block
              // are not those on screen.
              const shown = answer.closest('.chat-message').checkVisibility({ contentVisibilityAuto: true })
              if (shown && answer.querySelectorAll('.code-copy-button').length === fences && !answer.querySelector('[data-streaming]')) {
                const skippable = [...answer.querySelectorAll('.code-block-wrapper')].filter((w) => getComputedStyle(w).contentVisibility === 'auto').length
                return done({ skipped, streamed, final: allSizes(answer), skippable })
              }
            }
            requestAnimationFrame(look)
          }
          look()
        }),
      fences,
    )
    await ask(page, 'Explain it all, with code.')
    const seen = await watching
    assert.deepEqual(seen.skipped, [])
    // On a loaded machine the page may take the answer's last pieces in with its final form,
    // a fence never streamed or streamed only in part: only the fences it streamed whole are
    // weighed, each against its final height.
    const whole = seen.streamed.flatMap(([height, length], i) => (seen.final[i]?.[1] === length ? [[i, height]] : []))
    assert.ok(whole.length > 0, 'no fence was seen streaming in whole')
    assert.deepEqual(whole.map(([i]) => [i, seen.final[i][0]]), whole)
    assert.equal(seen.skippable, fences)
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  it('streams a fence into chunks of lines, each one run of text, at the size the fence has as one run', async () => {
    const page = await openChatPage(rig, model)
    await ask(page, 'Hold on in the code.')
    const last = page.locator('[data-role="assistant"]').last()
    const open = last.locator('.chat-text-block[data-streaming] [data-role="markdown"] pre:last-child')
    // On a page just opened the code shows plain until its grammar is there, then highlighted.
    const shownUpTo = (pre) => pre.textContent.includes('const v90 = f(90) // l') && [...pre.querySelectorAll('code .line')].at(-1)?.textContent.includes('const v90')
    await until(() => open.evaluate(shownUpTo).catch(() => false), 'the fence shown highlighted up to where the answer stops')
    // The open fence against a copy of itself outside the streaming answer, its lines put back
    // into one run of text.
    const seen = await open.evaluate((pre) => {
      const lines = [...pre.querySelectorAll('code .line')]
      const copy = document.createElement('div')
      copy.className = 'tolvar-markdown'
      copy.style.width = `${pre.parentElement.clientWidth}px`
      const clone = pre.cloneNode(true)
      const code = clone.querySelector('code')
      code.removeAttribute('data-chunks')
      for (const chunk of [...code.querySelectorAll('.code-chunk')]) chunk.replaceWith(...chunk.childNodes)
      copy.append(clone)
      // Laid out even though out of sight.
      clone.style.contentVisibility = 'visible'
      document.body.append(copy)
      const inline = clone.getBoundingClientRect().height
      copy.remove()
      // A selection of the code copies as its text, line breaks and blank lines as they are.
      const range = document.createRange()
      range.selectNodeContents(pre.querySelector('code'))
      getSelection().removeAllRanges()
      getSelection().addRange(range)
      const selected = getSelection().toString()
      getSelection().removeAllRanges()
      return {
        selected: selected === pre.querySelector('code').textContent,
        count: lines.length,
        chunks: pre.querySelectorAll('code > .code-chunk').length,
        displays: [...new Set(lines.map((l) => getComputedStyle(l).display))],
        height: pre.getBoundingClientRect().height,
        inline,
        sameText: clone.textContent === pre.textContent,
      }
    })
    assert.ok(seen.count > 80, `${seen.count} lines shown`)
    assert.ok(seen.chunks > 1, `${seen.chunks} chunks`)
    assert.deepEqual(seen.displays, ['inline'])
    assert.equal(seen.height, seen.inline)
    assert.ok(seen.sameText)
    assert.ok(seen.selected, 'a selection of the fence copies its text')
    assert.deepEqual(await open.evaluate(clippedLines), [])

    letGo()
    await last.locator('.chat-text-block:not([data-streaming])').getByText('After the code.').waitFor({ timeout: 120_000 })
    const done = await last.locator('[data-role="markdown"] pre code .line').evaluateAll((lines) => [...new Set(lines.map((l) => getComputedStyle(l).display))])
    assert.deepEqual(done, ['inline'])
    assert.deepEqual(await last.locator('[data-role="markdown"] pre').evaluate(clippedLines), [])
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  it('keeps an answer in the same containment as its turn ends and the next one starts', async () => {
    // A message whose containment changes has its whole layout built anew: for a long answer in
    // view, a frame long enough to hold back the keys typed meanwhile.
    const page = await openChatPage(rig, model)
    const containment = (el) => {
      const style = getComputedStyle(el)
      return `${style.contentVisibility} ${style.contain}`
    }
    await ask(page, 'Hold on in the code.')
    const first = page.locator('.chat-message[data-role="assistant"]').first()
    await until(() => first.evaluate((m) => m.textContent.includes('const v90 = f(90) // l')).catch(() => false), 'the first answer held in its fence')
    const streaming = await first.evaluate(containment)
    letGo()
    await first.locator('.chat-text-block:not([data-streaming])').getByText('After the code.').waitFor({ timeout: 120_000 })
    await until(() => page.getByTestId('typing-indicator').count().then((n) => n === 0), 'the turn ended')
    const ended = await first.evaluate(containment)

    await ask(page, 'Hold on in the code again.')
    const second = page.locator('.chat-message[data-role="assistant"]').nth(1)
    await until(() => second.evaluate((m) => m.textContent.includes('const v90 = f(90) // l')).catch(() => false), 'the second answer held in its fence')
    // Unless it is far out of view by then, where it holds nothing to lay out.
    const next = await first.evaluate((m) => (m.hasAttribute('data-far') ? 'far' : `${getComputedStyle(m).contentVisibility} ${getComputedStyle(m).contain}`))
    letGo()
    await second.locator('.chat-text-block:not([data-streaming])').getByText('After the code.').waitFor({ timeout: 120_000 })
    assert.deepEqual({ ended, next }, { ended: streaming, next: next === 'far' ? 'far' : streaming })
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })
})

// Runs in the page: the lines of a fence's code that reach past the chunk they are in (a
// chunk that may be skipped out of sight paints nothing outside itself), as their first words.
function clippedLines(pre) {
  const out = []
  for (const chunk of pre.querySelectorAll('code > .code-chunk')) {
    const right = chunk.getBoundingClientRect().right
    for (const line of chunk.querySelectorAll('.line')) {
      if (line.getBoundingClientRect().right > right + 1) out.push(line.textContent.slice(0, 24))
    }
  }
  return out
}

// Looks at the message list, installed in the page: how far its content reaches below its
// view, in pixels; its scroll position; and where a reader is in it (the element at the top of
// the view when first asked, and how far that starts from the view's top now).
function installLooks() {
  const list = () => document.querySelector('[data-testid="message-list"]')
  let read = null
  window.__looks = {
    below: () => list().scrollHeight - list().scrollTop - list().clientHeight,
    top: () => list().scrollTop,
    reading: () => {
      const rect = list().getBoundingClientRect()
      read ??= document.elementFromPoint(rect.left + rect.width / 2, rect.top + 4)
      return { below: window.__looks.below(), offset: Math.round(read.getBoundingClientRect().top - rect.top) }
    },
  }
}
const look = (page, name) => page.evaluate((name) => window.__looks[name](), name)

// What look `name` gives in each of the next `count` frames.
function eachFrame(page, name, count = 30) {
  return page.evaluate(
    ([name, count]) =>
      new Promise((done) => {
        const seen = []
        const next = () => {
          seen.push(window.__looks[name]())
          if (seen.length < count) requestAnimationFrame(next)
          else done(seen)
        }
        requestAnimationFrame(next)
      }),
    [name, count],
  )
}

// The last answer in its final form: its turn over, its fences turned back into runs of text
// and given their copy buttons.
async function settledAnswer(page, fences) {
  await until(
    () =>
      page.evaluate((fences) => {
        const answer = [...document.querySelectorAll('[data-role="assistant"]')].at(-1)
        if (!answer || document.querySelector('[data-testid="typing-indicator"]')) return false
        return !answer.querySelector('[data-streaming], [data-lines]') && answer.querySelectorAll('.code-copy-button').length === fences
      }, fences),
    'the final form of the answer',
  )
}

// A chat page whose list sits at the bottom of a long answer sent in one piece, in its final form.
async function atBottomOfLongAnswer() {
  const page = await openChatPage(rig, model)
  await page.setViewportSize({ width: 1000, height: 700 })
  await page.evaluate(installLooks)
  await ask(page, 'All at once, please.')
  await settledAnswer(page, fences)
  await until(async () => (await look(page, 'below')) <= 2, 'the list at its bottom', 60)
  return page
}

describe('the message list after a long answer', () => {
  // Fences and messages out of sight are laid out only once shown, at the size they are
  // remembered by or a guess: a follow of the bottom at the turn's end stopped short of it
  // once the code it brought into sight was laid out, often on the answer's first fences.
  for (const [how, question] of [
    ['sent in one piece', 'All at once, please.'],
    ['streamed', 'At length, please.'],
  ]) {
    it(`ends at the bottom of an answer ${how}, and stays there once its final form has settled`, async () => {
      const page = await openChatPage(rig, model)
      // A window of this size showed the fault in Chromium nearly every time.
      await page.setViewportSize({ width: 1000, height: 700 })
      await page.evaluate(installLooks)
      await ask(page, question)
      await settledAnswer(page, fences)
      let gap
      await until(async () => (gap = await look(page, 'below')) <= 2, 'the list at its bottom', 60).catch((err) => {
        throw new Error(`${err.message}: it stayed ${gap} px above it`)
      })
      const gaps = await eachFrame(page, 'below')
      assert.ok(gaps.every((g) => g <= 2), `the list kept at its bottom: ${gaps}`)
      assert.ok(await page.getByText(sentinel).last().isVisible())
      assert.deepEqual([...page.errors, ...page.consoleErrors], [])
      await page.close()
    })
  }

  // The chat box grows with what is typed into it and takes its room from the list: the list
  // kept its scroll position, so the answer's last lines went out of sight below the view.
  it('stays at its bottom as the chat box grows with what is typed', async () => {
    const page = await atBottomOfLongAnswer()
    const box = page.getByTestId('chat-textarea')
    const before = (await box.boundingBox()).height
    await box.fill('A question\nof four\nlines\nor so')
    await until(async () => (await box.boundingBox()).height > before + 20, 'the chat box to grow')
    let gap
    const atBottom = (what) =>
      until(async () => (gap = await look(page, 'below')) <= 2, what, 60).catch((err) => {
        throw new Error(`${err.message}: it stayed ${gap} px above it`)
      })
    await atBottom('the list back at its bottom')
    // A key typed into the grown box: measured at its natural height for a moment, the box
    // gave the list more room, the list's scroll was cut short to it, and the box grew back.
    await box.press('End')
    await page.keyboard.type('?')
    await until(async () => (await box.inputValue()).endsWith('?'), 'the key in the box')
    await eachFrame(page, 'below', 5)
    await atBottom('the list at its bottom after a key')
    assert.ok(await page.getByText(sentinel).last().isVisible())
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })

  it('leaves a reader who scrolled up where they are while the code they come to is laid out', async () => {
    const page = await openChatPage(rig, model)
    await page.evaluate(installLooks)
    await ask(page, 'All at once, please.')
    await settledAnswer(page, fences)
    const box = await page.getByTestId('message-list').boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.wheel(0, -1500)
    await until(async () => new Set(await eachFrame(page, 'top', 5)).size === 1, 'the scroll at rest')
    // Then, as a drag of the scroll bar would, up to the answer's first fences, which have not
    // been in sight yet: they are laid out as they come into it.
    await page.evaluate(() => {
      const list = document.querySelector('[data-testid="message-list"]')
      const fence = [...document.querySelectorAll('[data-role="assistant"]')].at(-1).querySelectorAll('.code-block-wrapper')[4]
      list.scrollTop += fence.getBoundingClientRect().top - list.getBoundingClientRect().top - 100
    })
    await until(async () => new Set(await eachFrame(page, 'top', 5)).size === 1, 'the scroll at rest')
    const first = await look(page, 'reading')
    assert.ok(first.below > 3000, `the reader is well above the bottom (${first.below} px)`)
    const seen = await eachFrame(page, 'reading', 60)
    for (const now of seen) assert.deepEqual({ pulled: now.below < 3000, offset: now.offset }, { pulled: false, offset: first.offset }, JSON.stringify(seen))
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })
})

describe('the message list as the next question is sent after a long answer', () => {
  // A message that had just come in was skipped on its first frame, at the guessed height of
  // messages out of sight, and the list was followed to the bottom of that guess: as the message
  // was laid out at its real height the list was pulled back up by the difference (and, in the
  // window, the long answer above was taken out of sight and laid out again).
  it('only ever moves down, from the send until the answer streams', async () => {
    const page = await atBottomOfLongAnswer()
    // The scroll position at every scroll and every frame, until the answer to the next
    // question has been on screen for 30 frames.
    await page.evaluate(() => {
      const list = document.querySelector('[data-testid="message-list"]')
      const seen = (window.__tops = [list.scrollTop])
      list.addEventListener('scroll', () => seen.push(list.scrollTop))
      let shownFor = 0
      const next = () => {
        seen.push(list.scrollTop)
        const answers = document.querySelectorAll('[data-role="assistant"]')
        if (answers.length > 1 && answers[answers.length - 1].textContent.trim()) shownFor++
        if (shownFor < 30) requestAnimationFrame(next)
        else window.__topsDone = true
      }
      requestAnimationFrame(next)
    })
    await ask(page, 'And then?')
    await until(() => page.evaluate(() => window.__topsDone === true), 'the next answer on screen')
    const tops = await page.evaluate(() => window.__tops)
    const ups = tops.flatMap((top, i) => (i > 0 && top < tops[i - 1] - 2 ? [`${tops[i - 1]} to ${top}`] : []))
    assert.deepEqual(ups, [], `the list moved up while it followed: ${tops}`)
    assert.ok(tops.at(-1) > tops[0], 'the list followed the question and its answer down')
    await settledAnswer(page, fences)
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })
})
