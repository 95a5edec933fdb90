// A long conversation in the program's real window (WebKitGTK) against a fast local model:
// turn after turn of long answers with code, the web process's memory (proportional set size)
// read at x1, x4 and x16 of the turns against the idle page of the same run, with the page's
// elements and the time from each of those questions to the answer's final form; then the
// conversation opened again in a tab of its own: the time to its last message formatted, and
// the memory once that tab is closed (JavaScriptCore collects on its own: read after a pause).
// Before that, a jump back to each of the last answers in turn while keys are typed into the
// chat box through the X server (xdotool): the time until each shows formatted again, the
// keys' times to their frames (and how much of that each waited before the page had it), and
// how long the page's main thread was held at most.
// The page is driven by a script the window's probe runs in it (TOLVAR_WINDOW_PROBE_SCRIPT).
//   node bench/window_long.mjs <tolvar> [turns, default 200] [bytes an answer, default 50000]
import { execFileSync } from 'node:child_process'
import { readFileSync, readdirSync } from 'node:fs'
import { startFakeOllama } from '../frontend/e2e/harness.mjs'
import { longAnswer, streamAnswer } from '../frontend/e2e/longAnswer.mjs'
import { watchKeys } from './stream_watch.mjs'
import { startWithPageScript } from '../tests/gui/window_page.mjs'

const [tolvar, turnsArg, bytesArg] = process.argv.slice(2)
if (!tolvar) {
  console.error('usage: node bench/window_long.mjs <tolvar> [turns] [bytes an answer]')
  process.exit(2)
}
const turns = Number(turnsArg ?? 200)
const bytes = Number(bytesArg ?? 50_000)
const fences = 10
const model = 'tiny:latest'
const checks = [Math.round(turns / 16), Math.round(turns / 4), turns]
const hangMs = 1_800_000

const ollama = await startFakeOllama({
  model,
  async chat(request, res) {
    const i = Number(/turn (\d+)/.exec(request.messages.at(-1).content)?.[1] ?? 0)
    await streamAnswer(res, model, longAnswer(bytes, fences, `That is all about turn ${i}.`), { size: 5000, perSecond: 100 })
  },
})

// Runs in the page: the turns, a report after each checked one (the program waits for the
// bench's go before the next, so the memory is read with the page at rest), the jumps back,
// then the conversation opened in a new tab and that tab closed.
function pageScript(ollamaURL, model, fences, turns, checks, backs) {
  const say = (text) => window.webkit.messageHandlers.probe.postMessage('probe:bench:' + text)
  const wait = async (ok, ms = 20) => {
    while (!ok()) await new Promise((r) => setTimeout(r, ms))
  }
  const pause = (ms) => new Promise((r) => setTimeout(r, ms))
  const final = (n, sentinel, root = document) => () => {
    const all = root.querySelectorAll('[data-role="assistant"]')
    const a = all[n - 1]
    return all.length === n && a.querySelector('[data-role="markdown"]')?.textContent.includes(sentinel) && !a.querySelector('[data-streaming]') && a.querySelectorAll('.code-copy-button').length === fences
  }
  const elements = () => document.getElementsByTagName('*').length
  async function main() {
    await chooseOllamaModel(ollamaURL, model, 'bench:set')
    await pause(3000)
    say(`idle:${elements()}`)
    await pause(3000)
    for (let i = 0; i < turns; i++) {
      const started = performance.now()
      await askInPage(`Tell me about turn ${i}.`)
      await wait(final(i + 1, `That is all about turn ${i}.`))
      const took = Math.round(performance.now() - started)
      if (checks.includes(i + 1)) {
        await pause(3000)
        say(`turn:${i + 1}:${took}:${elements()}`)
        await pause(3000)
      }
    }
    // Back up through the last answers, a jump to the top of each, while the bench types: each
    // is timed until its last paragraph shows formatted (its copy buttons wait for a pause in
    // the keys). WebKit has no long-task entries: a timer due every 10 ms that comes late
    // shows how long the main thread was held (script, style, layout or paint).
    const keys = []
    watchKeys('[data-testid="chat-textarea"]', keys)
    const box = document.querySelector('[data-testid="chat-textarea"]')
    // How long each key waited before the page had it: the window hands the page one key event
    // at a time, each when the page's thread is free, so keys back up behind long holds.
    const waited = []
    document.addEventListener('keydown', (e) => e.target === box && waited.push(Math.max(0, performance.now() - e.timeStamp)), true)
    box.focus()
    const list = document.querySelector('[data-testid="message-list"]')
    const back = []
    let held = 0
    let due = 0
    let holding = true
    const hold = () => {
      const now = performance.now()
      if (due) held = Math.max(held, now - due)
      due = now + 10
      if (holding) setTimeout(hold, 10)
    }
    say('back:start')
    await pause(1500)
    hold()
    for (let index = turns - 1; index >= Math.max(0, turns - backs); index--) {
      const a = document.querySelectorAll('[data-role="assistant"]')[index]
      const started = performance.now()
      list.scrollTop += a.getBoundingClientRect().top - list.getBoundingClientRect().top
      // An answer that has not shown after 5 s is described once, for whoever looks into it.
      let described = false
      await wait(() => {
        if (!described && performance.now() - started > 5000) {
          described = true
          const box = a.getBoundingClientRect()
          say(`diag:answer ${index} far=${a.hasAttribute('data-far')} top=${Math.round(box.top - list.getBoundingClientRect().top)} height=${Math.round(box.height)}; list scrollTop=${Math.round(list.scrollTop)} scrollHeight=${list.scrollHeight} clientHeight=${list.clientHeight}`)
        }
        return a.querySelector('[data-role="markdown"]')?.lastElementChild?.textContent.includes(`That is all about turn ${index}.`)
      }, 5)
      back.push(Math.round(performance.now() - started))
      await pause(400)
    }
    holding = false
    say(`back:${JSON.stringify({ back, keys: keys.map(Math.round), waited: waited.map(Math.round), held: Math.round(held) })}`)
    await pause(1000)
    box.value = ''
    box.dispatchEvent(new Event('input'))
    list.scrollTop = list.scrollHeight
    await pause(3000)

    const started = performance.now()
    document.querySelector('[data-testid="new-tab"]').click()
    await wait(() => document.querySelector('[data-testid="mru-card"]'))
    document.querySelector('[data-testid="mru-card"]').click()
    await wait(() => {
      const page = [...document.querySelectorAll('[data-screen="chat"]')].at(-1)
      return page && document.querySelectorAll('[role="tab"]').length === 2 && final(turns, `That is all about turn ${turns - 1}.`, page)()
    })
    say(`opened:${Math.round(performance.now() - started)}:${elements()}`)
    await pause(3000)
    document.querySelectorAll('[role="tab"] [data-role="close-tab"]')[1].click()
    await wait(() => document.querySelectorAll('[role="tab"]').length === 1)
    await pause(10000)
    say('closed')
    await pause(3000)
    say('done')
  }
  main().catch((e) => say('error:' + e))
}

const backs = Math.min(20, turns)
// The page's script with the key watcher it calls (the page's policy allows no eval).
const withWatcher = `function (...args) {\n${watchKeys}\nreturn (${pageScript})(...args)\n}`
const run = startWithPageScript(tolvar, 'window-long', withWatcher, [ollama.url, model, fences, turns, checks, backs])
async function until(prefix) {
  const end = Date.now() + hangMs
  for (;;) {
    const line = run.lines().find((l) => l.startsWith(prefix))
    if (line !== undefined) return line.slice(prefix.length)
    const error = run.lines().find((l) => l.startsWith('probe:bench:error:'))
    if (error) throw new Error(error)
    if (run.child.exitCode !== null) throw new Error(`the program ended (status ${run.child.exitCode})`)
    if (Date.now() > end) throw new Error(`no probe line ${prefix}`)
    await new Promise((ok) => setTimeout(ok, 100))
  }
}

function webProcessKb() {
  const todo = [run.child.pid]
  let kb = 0
  while (todo.length) {
    const p = todo.pop()
    try {
      for (const t of readdirSync(`/proc/${p}/task`)) todo.push(...readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number))
      if (readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces')) kb += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))?.[1] ?? 0)
    } catch {
      // A process that has gone counts nothing.
    }
  }
  return kb
}

const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`
try {
  const idleElements = Number(await until('probe:bench:idle:'))
  const idle = webProcessKb()
  console.log(`${turns} turns of ${bytes} characters, ${fences} fences each; idle page: web process ${mb(idle)}, ${idleElements} elements`)
  for (const n of checks) {
    const [took, elements] = (await until(`probe:bench:turn:${n}:`)).split(':').map(Number)
    const kb = webProcessKb()
    console.log(`after ${n} turns: web process ${mb(kb)} = ${(kb / idle).toFixed(2)}x idle (goal ≤ 3x), ${elements} elements; question to final form ${took} ms`)
  }
  await until('probe:bench:back:start')
  const geometry = run.lines().find((l) => l.startsWith('geometry '))?.split(' ').slice(1).map(Number)
  if (geometry) execFileSync('xdotool', ['mousemove', String(geometry[0] + geometry[2] / 2), String(geometry[1] + geometry[3] / 2)])
  const backLine = () => run.lines().find((l) => l.startsWith('probe:bench:back:{'))
  // Keys come with pauses of varying length between them, as a person types. An answer slow to
  // show is told of as the page describes it.
  let told = 0
  while (!backLine() && run.child.exitCode === null) {
    const diags = run.lines().filter((l) => l.startsWith('probe:bench:diag:'))
    for (const d of diags.slice(told)) console.log(d.slice('probe:bench:'.length))
    told = diags.length
    execFileSync('xdotool', ['type', '--delay', '0', 'k'])
    await new Promise((ok) => setTimeout(ok, 150 + Math.random() * 450))
  }
  const { back, keys, waited, held } = JSON.parse(await until('probe:bench:back:{').then((rest) => '{' + rest))
  const sorted = (xs) => [...xs].sort((a, b) => a - b)
  const pct = (xs, p) => (xs.length ? sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * p))] : 0)
  console.log(
    `back up through ${back.length} answers: each formatted again in p50 ${pct(back, 0.5)} ms, max ${Math.max(0, ...back)} ms; ${keys.length} keys typed meanwhile, key to frame p50 ${pct(keys, 0.5)} ms, max ${Math.max(0, ...keys)} ms (goal ≤ 100 ms), of which waiting for the page to take the key p50 ${pct(waited, 0.5)} ms, max ${Math.max(0, ...waited)} ms; main thread held at most ${held} ms [${back.join(" ")}]`,
  )
  const before = webProcessKb()
  const [took, elements] = (await until('probe:bench:opened:')).split(':').map(Number)
  const open = webProcessKb()
  await until('probe:bench:closed')
  const after = webProcessKb()
  console.log(`opening the ${((turns * bytes) / 1e6).toFixed(2)} MB conversation in a tab of its own: last message formatted in ${took} ms (goal ≤ 1000 ms), ${elements} elements, web process ${mb(open)}; tab closed: ${mb(after)} = ${(after / before).toFixed(2)}x of before it opened (goal ≤ 1.2x)`)
  await until('probe:bench:done')
} finally {
  await run.stop()
  await ollama.close()
}
