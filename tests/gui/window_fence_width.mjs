// The real window (on a virtual display, tests/gui/xvfb.sh): once the view narrows, the code
// fences of a long answer that streamed in scroll sideways no further than their longest line
// needs. In WebKit a chunk of a fence's lines kept the width it had been given from the view
// before, and fences whose lines all fit scrolled into empty space.
//   node tests/gui/window_fence_width.mjs <tolvar>
import { startFakeOllama, until } from '../../frontend/e2e/harness.mjs'
import { longAnswer, streamAnswer } from '../../frontend/e2e/longAnswer.mjs'
import { startWithPageScript } from './window_page.mjs'

const [tolvar] = process.argv.slice(2)
if (!tolvar) {
  console.error('usage: node tests/gui/window_fence_width.mjs <tolvar>')
  process.exit(2)
}
const model = 'tiny:latest'
const fences = 8
const answer = longAnswer(40_000, fences, 'That is all there is to it.')
const ollama = await startFakeOllama({ model, chat: (_request, res) => streamAnswer(res, model, answer, { size: 400, perSecond: 100 }) })

// Runs in the page: asks for the answer and, once it has its final form, narrows the chat's
// column and reports each fence: how far it scrolls sideways, its view and its longest line.
function pageScript(ollamaURL, model, fences) {
  const say = (text) => window.webkit.messageHandlers.probe.postMessage('probe:width:' + text)
  const wait = async (ok) => {
    while (!ok()) await new Promise((r) => setTimeout(r, 50))
  }
  const frames = async (n) => {
    for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r))
  }
  async function main() {
    await chooseOllamaModel(ollamaURL, model, 'width:set')
    await askInPage('Some code, please.')
    let a = null
    await wait(() => {
      a = [...document.querySelectorAll('[data-role="assistant"]')].at(-1)
      if (!a || document.querySelector('[data-testid="typing-indicator"]')) return false
      return !a.querySelector('[data-streaming], [data-lines]') && a.querySelectorAll('.code-copy-button').length === fences
    })
    if (!a.querySelector('.code-chunk[data-skip]')) throw new Error('the answer has no chunks of code that may be skipped')
    // The middle of the answer in view: fences in sight, others skipped above and below it.
    const list = document.querySelector('[data-testid="message-list"]')
    list.scrollTop = a.offsetTop + a.offsetHeight / 2 - list.clientHeight / 2
    await frames(5)
    for (const column of document.querySelectorAll('[data-role="chat-column"]')) column.style.maxWidth = '420px'
    await frames(5)
    const pres = [...a.querySelectorAll('pre')]
    const measure = document.createElement('canvas').getContext('2d')
    measure.font = getComputedStyle(pres[0].querySelector('code')).font
    const report = pres.map((pre) => {
      const style = getComputedStyle(pre)
      const longest = Math.max(...pre.querySelector('code').textContent.split('\n').map((l) => measure.measureText(l).width))
      return { scroll: pre.scrollWidth, view: pre.clientWidth, needs: Math.ceil(longest + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight)) }
    })
    say(JSON.stringify(report))
  }
  main().catch((e) => say('error:' + e))
}

const { child, lines, stop } = startWithPageScript(tolvar, 'fence-width', pageScript, [ollama.url, model, fences])
const report = () => {
  const all = lines()
  if (child.exitCode !== null) throw new Error(`the program ended (status ${child.exitCode})`)
  return all.find((l) => l.startsWith('probe:width:'))?.slice('probe:width:'.length)
}

try {
  let said
  await until(() => (said = report()), 'the fences measured in the narrowed view')
  if (said.startsWith('error:')) throw new Error(`the page's script failed: ${said}`)
  const measured = JSON.parse(said)
  // Within a pixel or two of what the longest line needs, and no fence wider than its view
  // when all its lines fit.
  const wide = measured.filter((f) => f.scroll > Math.max(f.view, f.needs) + 2)
  if (measured.length !== fences) throw new Error(`${measured.length} fences measured, ${fences} in the answer`)
  if (wide.length) throw new Error(`fences scroll sideways past their longest line: ${JSON.stringify(wide)}`)
  console.log(`fence width window: ${fences} fences scroll no further than their lines in a narrowed view: ${JSON.stringify(measured)}`)
} catch (err) {
  console.error(`FAIL: ${err.message}`)
  process.exitCode = 1
} finally {
  await stop()
  await ollama.close()
}
