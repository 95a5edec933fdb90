// The real window (on a virtual display, tests/gui/xvfb.sh): after a long answer the message
// list sits at its bottom, and keys typed into the chat box through the X server, enough to
// grow it past its two rows and then some, leave it there. In WebKit the box's measuring of
// itself at every key once cut the list's scroll short, the list was left a row or more above
// its bottom as the box grew back, and it stopped following.
//   node tests/gui/window_chat_box.mjs <tolvar>
import { execFileSync } from 'node:child_process'
import { startFakeOllama, until } from '../../frontend/e2e/harness.mjs'
import { longAnswer, streamAnswer } from '../../frontend/e2e/longAnswer.mjs'
import { startWithPageScript } from './window_page.mjs'

const [tolvar] = process.argv.slice(2)
if (!tolvar) {
  console.error('usage: node tests/gui/window_chat_box.mjs <tolvar>')
  process.exit(2)
}
const model = 'tiny:latest'
const fences = 8
const answer = longAnswer(40_000, fences, 'That is all there is to it.')
// Sent in one piece: the list has far more than its view to show at once.
const ollama = await startFakeOllama({ model, chat: (_request, res) => streamAnswer(res, model, answer, { size: answer.length, perSecond: 1 }) })

// Runs in the page: sets up the model (then reloads), asks for the answer and, once it has its
// final form, reports the box and the list at each frame in which either changed.
function pageScript(ollamaURL, model, fences) {
  const say = (text) => window.webkit.messageHandlers.probe.postMessage('probe:box:' + text)
  const wait = async (ok) => {
    while (!ok()) await new Promise((r) => setTimeout(r, 50))
  }
  async function main() {
    await chooseOllamaModel(ollamaURL, model, 'box:set')
    await askInPage('All at once, please.')
    await wait(() => {
      const a = [...document.querySelectorAll('[data-role="assistant"]')].at(-1)
      if (!a || document.querySelector('[data-testid="typing-indicator"]')) return false
      return !a.querySelector('[data-streaming], [data-lines]') && a.querySelectorAll('.code-copy-button').length === fences
    })
    let said = ''
    const frame = () => {
      // Looked up at each frame: the chat page takes the place of the start page.
      const box = document.querySelector('[data-testid="chat-textarea"]')
      const list = document.querySelector('[data-testid="message-list"]')
      const r = box.getBoundingClientRect()
      const now = JSON.stringify({
        value: box.value,
        focused: document.activeElement === box,
        box: [r.left, r.top, r.width, r.height].map(Math.round),
        content: list.scrollHeight,
        room: list.clientHeight,
        below: list.scrollHeight - list.scrollTop - list.clientHeight,
      })
      if (now !== said) say((said = now))
      requestAnimationFrame(frame)
    }
    requestAnimationFrame(frame)
  }
  main().catch((e) => say('error:' + e))
}

const { child, lines, stop } = startWithPageScript(tolvar, 'chat-box', pageScript, [ollama.url, model, fences])

// The page's last report; a failure of its script or an end of the program fails at once.
function latest() {
  const all = lines()
  const error = all.find((l) => l.startsWith('probe:box:error:'))
  if (error) throw new Error(`the page's script failed: ${error}`)
  if (child.exitCode !== null) throw new Error(`the program ended (status ${child.exitCode})`)
  const last = all.findLast((l) => l.startsWith('probe:box:{'))
  return last ? JSON.parse(last.slice('probe:box:'.length)) : null
}
let now = null
const seen = (condition) => () => (now = latest()) !== null && condition(now)
// Waits, with the hang limit, until the page's report meets `condition`; one that never does
// is told with `detail(report)`.
async function waitFor(condition, what, detail) {
  try {
    await until(seen(condition), what)
  } catch (err) {
    if (now && detail && err.message.startsWith('waited')) throw new Error(`${err.message}: ${detail(now)}`)
    throw err
  }
}
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' })
// Each line typed, then Return (xdotool types a newline as a key the page takes no line from).
async function type(text, box) {
  const [first, ...rest] = text.split('\n')
  if (first) xdotool('type', '--delay', '20', first)
  for (const line of rest) {
    xdotool('key', 'Return')
    if (line) xdotool('type', '--delay', '20', line)
  }
  await waitFor((s) => s.value === box, `the keys ${JSON.stringify(text)} in the box`, (s) => `it holds ${JSON.stringify(s.value)}`)
}

try {
  await waitFor((s) => s.below <= 2, 'the list at its bottom after the answer', (s) => `it stayed ${s.below} px above it`)
  if (now.content < 2 * now.room) throw new Error(`the answer is ${now.content} px high, the list's view ${now.room} px: too short to scroll`)
  const rows = now.box[3]

  // A click into the box, as a user gives it the keys (sent again if it went missing).
  const [, vx, vy] = lines().find((l) => l.startsWith('geometry ')).split(' ').map(Number)
  let clicked = 0
  await until(() => {
    if (seen((s) => s.focused)()) return true
    if (Date.now() - clicked < 10_000) return false
    const [left, top, width, height] = now.box
    xdotool('mousemove', String(vx + left + width / 2), String(vy + top + height / 2), 'click', '1')
    clicked = Date.now()
    return false
  }, 'the chat box to take the keys')

  const question = 'A question\nthat takes\nfive lines\nin the box\nto ask'
  await type(question, question)
  await waitFor((s) => s.box[3] >= rows + 48, 'the box to grow past its two rows', (s) => `it is ${s.box[3]} px high, ${rows} px with no text`)
  await type(' and more?', `${question} and more?`)
  await waitFor(
    (s) => s.below <= 2,
    'the list at its bottom after the keys',
    (s) => `after the keys the list was ${s.below} px above its bottom (the box ${s.box[3]} px high, ${rows} px with no text)`,
  )
  console.log(`chat box window: the list kept its bottom as the box grew from ${rows} to ${now.box[3]} px with the keys typed`)
} catch (err) {
  console.error(`FAIL: ${err.message}`)
  console.error(lines().slice(-4).join('\n'))
  process.exitCode = 1
} finally {
  await stop()
  await ollama.close()
}
