// A long conversation and a big one, in Chromium through tools/devshell against a fake Ollama
// server: turn after turn of long answers with code, the page's cost read at ×1, ×4 and ×16
// of the turns against the idle page of the same run (the renderer's memory, proportional set
// size; its script heap and DOM nodes after a collection; the page's elements), and the time
// from each of those questions to the answer's final form. At ×1, ×4 and ×16 of a smaller
// size the conversation so far is opened in a tab of its own: the time until its last message
// shows formatted, its copy buttons in place, and the memory once that tab is closed again,
// after a collection, against before it was opened.
//   node bench/long_conversation.mjs <devshell> [turns, default 200] [bytes an answer, default 50000]
import { readFileSync, readdirSync } from 'node:fs'
import { ask, enableOllama, launchBrowser, openShellPage, selectOllamaModel, startDevshell, startFakeOllama } from '../frontend/e2e/harness.mjs'
import { longAnswer, streamAnswer } from '../frontend/e2e/longAnswer.mjs'

const [devshell, turnsArg, bytesArg] = process.argv.slice(2)
if (!devshell) {
  console.error('usage: node bench/long_conversation.mjs <devshell> [turns] [bytes an answer]')
  process.exit(2)
}
process.env.TOLVAR_DEVSHELL = devshell
const turns = Number(turnsArg ?? 200)
const bytes = Number(bytesArg ?? 50_000)
const model = 'tiny:latest'
const fences = 10
const sentinel = (i) => `That is all about turn ${i}.`
// ×1, ×4 and ×16 of the turns, and of the conversation opened (a sixteenth of them at most).
const checks = [Math.round(turns / 16), Math.round(turns / 4), turns]
const opens = [Math.max(1, Math.round(turns / 32)), Math.max(2, Math.round(turns / 8)), Math.round(turns / 2)]

const ollama = await startFakeOllama({
  model,
  async chat(request, res) {
    const i = Number(/turn (\d+)/.exec(request.messages.at(-1).content)?.[1] ?? 0)
    await streamAnswer(res, model, longAnswer(bytes, fences, sentinel(i)), { size: 5000, perSecond: 100 })
  },
})
const shell = await startDevshell()
const browser = await launchBrowser()
const page = await openShellPage(browser, shell)
await enableOllama(page, ollama.url)
await page.reload()
await selectOllamaModel(page, model)
const cdp = await page.context().newCDPSession(page)
await cdp.send('Performance.enable')

const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`
const ms = (v) => `${Math.round(v)} ms`

// The proportional set size of the browser's renderers: the processes below this one that
// run with --type=renderer.
function rendererKb() {
  const below = [process.pid]
  let kb = 0
  while (below.length) {
    const pid = below.pop()
    try {
      for (const task of readdirSync(`/proc/${pid}/task`)) below.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number))
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) kb += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0)
    } catch {
      // A process that has gone counts nothing.
    }
  }
  return kb
}

async function figures() {
  await page.evaluate(() => /x/.exec('x'))
  for (let i = 0; i < 2; i++) await cdp.send('HeapProfiler.collectGarbage')
  const { metrics } = await cdp.send('Performance.getMetrics')
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]))
  const { nodes } = await cdp.send('Memory.getDOMCounters')
  const elements = await page.evaluate(() => document.getElementsByTagName('*').length)
  return { kb: rendererKb(), heap: m.JSHeapUsedSize / 1024, nodes, elements }
}

// Waits for answer `count` (from 1) to be final: its sentinel shown formatted, not streaming,
// its copy buttons in place.
async function finalAnswer(count, i) {
  await page.waitForFunction(
    ({ count, sentinel, fences }) => {
      const all = document.querySelectorAll('[data-role="assistant"]')
      const a = all[count - 1]
      return all.length === count && a.querySelector('[data-role="markdown"]')?.textContent.includes(sentinel) && !a.querySelector('[data-streaming]') && a.querySelectorAll('.code-copy-button').length === fences
    },
    { count, sentinel: sentinel(i), fences },
    { timeout: 0, polling: 20 },
  )
}

// The conversation so far in a tab of its own, from the list of recent ones: the time until
// its last answer is formatted with its copy buttons; then the tab closed again.
async function openConversation(count) {
  const before = await figures()
  const started = Date.now()
  await page.getByTestId('new-tab').click()
  const card = page.getByTestId('mru-card').first()
  await card.click()
  await page.waitForFunction(
    ({ count, sentinel, fences }) => {
      const page = [...document.querySelectorAll('[data-screen="chat"]')].at(-1)
      const all = page?.querySelectorAll('[data-role="assistant"]') ?? []
      const a = all[count - 1]
      return all.length === count && a.querySelector('[data-role="markdown"]')?.textContent.includes(sentinel) && a.querySelectorAll('.code-copy-button').length === fences
    },
    { count, sentinel: sentinel(count - 1), fences },
    { timeout: 0, polling: 20 },
  )
  const took = Date.now() - started
  const open = await figures()
  const tab = page.locator('[role="tab"]').last()
  await tab.hover()
  await tab.locator('[data-role="close-tab"]').click()
  await page.waitForFunction(() => document.querySelectorAll('[role="tab"]').length === 1)
  const after = await figures()
  return { took, before, open, after }
}

const idle = await figures()
const rows = []
const opened = []
let chars = 0
for (let i = 0; i < turns; i++) {
  const started = Date.now()
  await ask(page, `Tell me about turn ${i}.`)
  await finalAnswer(i + 1, i)
  const took = Date.now() - started
  chars += bytes
  if (checks.includes(i + 1)) rows.push({ turns: i + 1, took, ...(await figures()) })
  if (opens.includes(i + 1)) opened.push({ turns: i + 1, chars, ...(await openConversation(i + 1)) })
}

// Back up through the last answers, a jump to each: how long each takes to show formatted
// again, and the longest task of the page meanwhile.
await page.evaluate(() => {
  window.__long = []
  new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push(e.duration))).observe({ type: 'longtask' })
})
await page.getByTestId('message-list').evaluate((el) => (el.scrollTop -= 200))
await page.waitForTimeout(100)
const back = []
for (let index = turns - 1; index >= Math.max(0, turns - 20); index--) {
  const started = Date.now()
  await page.evaluate((index) => {
    const list = document.querySelector('[data-testid="message-list"]')
    const a = document.querySelectorAll('[data-role="assistant"]')[index]
    list.scrollTop += a.getBoundingClientRect().top - list.getBoundingClientRect().top
  }, index)
  await page.waitForFunction(
    ({ index, fences }) => document.querySelectorAll('[data-role="assistant"]')[index].querySelectorAll('.code-copy-button').length === fences,
    { index, fences },
    { timeout: 0, polling: 'raf' },
  )
  back.push(Date.now() - started)
}
const longest = await page.evaluate(() => Math.max(0, ...window.__long))

const ratio = (a, b) => `${(a / b).toFixed(2)}x`
console.log(`${turns} turns of ${bytes} characters, ${fences} fences each; idle page: renderer ${mb(idle.kb)}, script heap ${mb(idle.heap)}, ${idle.nodes} nodes, ${idle.elements} elements`)
for (const r of rows) {
  console.log(
    `after ${r.turns} turns: renderer ${mb(r.kb)} = ${ratio(r.kb, idle.kb)} idle (goal ≤ 3x), script heap ${mb(r.heap)}, ${r.nodes} nodes, ${r.elements} elements; question to final form ${ms(r.took)}`,
  )
}
for (const o of opened) {
  console.log(
    `opening ${o.turns} turns (${(o.chars / 1e6).toFixed(2)} MB): last message formatted in ${ms(o.took)} (goal ≤ 1000 ms), ${o.open.elements} elements; tab closed: renderer ${mb(o.after.kb)} = ${ratio(o.after.kb, o.before.kb)} of before it opened (goal ≤ 1.2x), ${o.after.nodes} nodes (${o.before.nodes} before)`,
  )
}
console.log(`back up through ${back.length} answers: each formatted again in p50 ${ms([...back].sort((a, b) => a - b)[Math.floor(back.length / 2)])}, max ${ms(Math.max(...back))}; longest task meanwhile ${ms(longest)} (goal: a key ≤ 100 ms)`)
await browser.close()
await shell.stop()
await ollama.close()
