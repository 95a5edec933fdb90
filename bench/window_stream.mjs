// The chat page in the program's real window (WebKitGTK) against a fast local model: the
// same long Markdown answer as bench/page_stream.mjs, first sent in one piece, then streamed
// in 20-character pieces at a steady pace, on a page whose grammars are already loaded.
// The page is driven by a script the window's probe runs in it (TOLVAR_WINDOW_PROBE_SCRIPT);
// keys are typed into the chat box through the X server (xdotool) while the answer streams.
// Figures come from the page's own render measures ("tolvar-markdown"), key-to-frame times,
// and the web process's CPU time and resident memory read from /proc.
// With "first", the streamed answer (its fences led by C++) is the first after the page opens,
// whose grammars load as its fences come; nothing is sent at once before it.
//   node bench/window_stream.mjs <tolvar> [bytes, default 200000] [pieces a second, default 100] [first]
import { execFileSync, spawn } from 'node:child_process'
import { appendFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startFakeOllama } from '../frontend/e2e/harness.mjs'
import { longAnswer, streamAnswer } from '../frontend/e2e/longAnswer.mjs'
import { watchersSource } from './stream_watch.mjs'
import { windowPageSource } from '../tests/gui/window_page.mjs'

const [tolvar, bytesArg, rateArg, modeArg] = process.argv.slice(2)
if (!tolvar) {
  console.error('usage: node bench/window_stream.mjs <tolvar> [bytes] [pieces a second]')
  process.exit(2)
}
const bytes = Number(bytesArg ?? 200_000)
const rate = Number(rateArg ?? 100)
const fences = 20
const model = 'tiny:latest'
const sentinel = 'That is all there is to it.'
const firstMode = modeArg === 'first'
const answer = longAnswer(bytes, fences, sentinel, { cppFirst: firstMode })
// Only a hang takes this long.
const hangMs = 600_000

const plan = []
let sent = null
const ollama = await startFakeOllama({
  model,
  async chat(_request, res) {
    const { text, size, perSecond } = plan.shift()
    sent = null
    sent = await streamAnswer(res, model, text, { size, perSecond })
  },
})
if (!firstMode) plan.push({ text: answer, size: 1 << 22, perSecond: 1 }, { text: answer, size: 1 << 22, perSecond: 1 })
plan.push({ text: answer, size: 20, perSecond: rate })

// Runs in the page: sets up the model once (then reloads), asks the warm-up question, the
// answer sent at once and the streamed one, and reports each step through the probe.
function pageScript(ollamaURL, model, fences, sentinel, first) {
  const say = (text) => window.webkit.messageHandlers.probe.postMessage('probe:bench:' + text)
  const wait = async (ok, ms = 50) => {
    while (!ok()) await new Promise((r) => setTimeout(r, ms))
  }
  const last = () => [...document.querySelectorAll('[data-role="assistant"]')].at(-1)
  const finalCount = (n) => () => {
    const all = document.querySelectorAll('[data-role="assistant"]')
    const a = all[n - 1]
    return all.length >= n && a && !a.querySelector('[data-streaming]') && a.querySelectorAll('.code-copy-button').length === fences
  }
  // How far the list's content reaches below its view once the answer's final form has had
  // `frames` frames to be laid out: a list that follows the answer ends at 0.
  const belowAfter = async (frames) => {
    for (let i = 0; i < frames; i++) await new Promise((r) => requestAnimationFrame(r))
    const list = document.querySelector('[data-testid="message-list"]')
    return Math.round(list.scrollHeight - list.scrollTop - list.clientHeight)
  }
  const ask = askInPage
  async function main() {
    await chooseOllamaModel(ollamaURL, model, 'bench:set')
    await new Promise((r) => setTimeout(r, 200))
    let belowOnce = 0
    if (!first) {
      await ask('Warm up.')
      await wait(finalCount(1))
    }
    say('warm')
    if (!first) {
      await ask('Once.')
      await wait(finalCount(2))
      belowOnce = await belowAfter(30)
    }
    say('once')

    const w = { renders: [], keys: [], slowKeys: [], keysShown: [], asked: 0, sentinelText: 0, sentinelFormatted: 0, ended: 0, final: 0 }
    const epoch = () => performance.timeOrigin + performance.now()
    // The page's own measures of its grammar work ("tolvar-grammar", with what it was), and its
    // renders over 20 ms, [epoch ms at its start, ms, what], to set beside the holds.
    w.work = []
    new PerformanceObserver((l) =>
      l.getEntries().forEach((e) => {
        if (e.name === 'tolvar-markdown') w.renders.push(e.duration)
        if (e.name === 'tolvar-grammar' || (e.name === 'tolvar-markdown' && e.duration > 20)) w.work.push([Math.round(performance.timeOrigin + e.startTime), Math.round(e.duration), e.name === 'tolvar-grammar' ? e.detail : `render ${e.detail?.chars}`])
      }),
    ).observe({ type: 'measure' })
    const box = document.querySelector('[data-testid="chat-textarea"]')
    // Looked for as each key comes: the first question of a page puts in a new chat box.
    watchKeys('[data-testid="chat-textarea"]', w.keys, w.slowKeys, w.keysShown)
    // WebKit has no long-task entries: a timer due every 10 ms that comes late shows how long
    // the page's main thread was held (script, style, layout or paint) until the final form.
    w.holds = []
    // Looked up as it is read: a page's first question puts the list in.
    const list = () => document.querySelector('[data-testid="message-list"]')
    let due = 0
    const hold = () => {
      const now = performance.now()
      // With the height of the list then, for the long ones (read only after one: it lays out).
      if (due && now - due > 50) w.holds.push([Math.round(performance.timeOrigin + due), Math.round(now - due), now - due > 100 ? (list()?.scrollHeight ?? 0) : 0])
      due = now + 10
      if (!w.final) setTimeout(hold, 10)
    }
    hold()
    // Each change of a block between skipped and laid out (content-visibility), [epoch ms,
    // skipped, the block's first class, the place of its message in the list and, for a code
    // block, its place among its answer's code blocks]: in WebKit one restyles all that is in
    // the block, and a hold often starts so.
    w.skips = []
    const place = (el) => {
      const message = el.closest('.chat-message')
      const at = message ? [...list().querySelectorAll('.chat-message')].indexOf(message) : -1
      const chunk = el.classList.contains('code-chunk') ? el : null
      const wrapper = chunk ? el.closest('.code-block-wrapper') : el.classList.contains('code-block-wrapper') ? el : null
      if (!wrapper) return `${at}`
      const fence = `${at}.${[...wrapper.parentElement.children].filter((c) => c.classList.contains('code-block-wrapper')).indexOf(wrapper)}`
      return chunk ? `${fence}.${[...chunk.parentElement.children].indexOf(chunk)}` : fence
    }
    document.addEventListener('contentvisibilityautostatechange', (e) => w.skips.push([Math.round(epoch()), e.skipped, e.target.classList?.[0] ?? e.target.tagName, place(e.target)]), true)
    // The answer is looked up until it is there, then kept: a look walks as little of the
    // page as it can (it comes 50 times a second, over three long answers).
    let a = null
    const look = () => {
      if (!a) a = document.querySelectorAll('[data-role="assistant"]')[first ? 0 : 2] ?? null
      if (!a) return
      noteSentinel(w, a, sentinel, epoch)
      // The typing cursor goes when the page takes in the turn's end (it ends the block, so it
      // is found without a walk of the answer).
      const block = a.querySelector('.chat-text-block')
      if (!w.ended && block && block.lastElementChild?.dataset.role !== 'cursor') {
        w.ended = epoch()
        watchFrames(w.lastFrames, () => !w.final)
      }
      if (!w.final && !a.querySelector('[data-streaming]') && a.querySelectorAll('.code-copy-button').length === fences) w.final = epoch()
    }
    // Frames onto `into` while `goOn(their start)`, each as [its start, the end of its style,
    // layout and paint (a timer set at its start comes after them)], epoch ms.
    const watchFrames = (into, goOn) => {
      const frame = (t) => {
        const one = [Math.round(performance.timeOrigin + t), 0]
        into.push(one)
        setTimeout(() => (one[1] = Math.round(epoch())), 0)
        if (goOn(performance.timeOrigin + t)) requestAnimationFrame(frame)
      }
      requestAnimationFrame(frame)
    }
    // The frames of the first second (the question's own frames are the heaviest of the turn),
    // and those from the turn's end until the final form, as the answer is settled.
    w.firstFrames = []
    w.lastFrames = []
    w.asked = epoch()
    watchFrames(w.firstFrames, (at) => at < w.asked + 1000)
    await ask('The long one.')
    document.querySelector('[data-testid="chat-textarea"]').focus()
    say('streaming')
    await wait(() => (look(), w.final), 20)
    // A hold that ends with the final form is over before its timer comes.
    const now = performance.now()
    if (now - due > 50) w.holds.push([Math.round(performance.timeOrigin + due), Math.round(now - due)])
    w.below = await belowAfter(30)
    w.belowOnce = belowOnce
    say('stream:' + JSON.stringify(w))
  }
  main().catch((e) => say('error:' + e))
}

const work = mkdtempSync(join(tmpdir(), 'tolvar-window-stream-'))
const probe = join(work, 'probe')
const script = join(work, 'bench.js')
writeFileSync(script, `${watchersSource}${windowPageSource}(${pageScript})(${JSON.stringify(ollama.url)}, ${JSON.stringify(model)}, ${fences}, ${JSON.stringify(sentinel)}, ${firstMode});\n`)
// BENCH_GC=1: the web process logs each collection of its script heap (it inherits the
// variable); each is noted as it ends, [epoch ms at its start, ms, longest stop of the page's
// script in it, E(den) or F(ull), heap kB before, kB after], to set beside the holds.
// BENCH_GC=<file> also writes there each line of the program's error output, after the epoch
// ms it came at.
const gcLog = Boolean(process.env.BENCH_GC)
const child = spawn(tolvar, [], {
  env: { ...process.env, TOLVAR_BASE_FOLDER: join(work, 'base'), TOLVAR_WINDOW_PROBE: probe, TOLVAR_WINDOW_PROBE_PASSIVE: '1', TOLVAR_WINDOW_PROBE_SCRIPT: script, ASAN_OPTIONS: 'detect_leaks=0', ...(gcLog ? { JSC_logGC: '1' } : {}) },
  stdio: ['ignore', 'ignore', gcLog ? 'pipe' : 'ignore'],
})
const collections = []
if (gcLog) {
  // A collection's log may be cut into several lines (one per stop of the page's script), each
  // after the heap it is of; the last one ends in "cycle <ms> END]".
  const open = new Map()
  let partial = ''
  child.stderr.setEncoding('utf8')
  child.stderr.on('data', (chunk) => {
    const now = Date.now()
    const lines = (partial + chunk).split('\n')
    partial = lines.pop()
    if (process.env.BENCH_GC !== '1') appendFileSync(process.env.BENCH_GC, lines.map((l) => `${now} ${l}\n`).join(''))
    for (const line of lines) {
      const m = /^\[GC<(\w+)>: (.*)/.exec(line)
      if (!m) continue
      const [, heap, rest] = m
      const start = /^START \w+ (\d+)kb => (\w)/.exec(rest)
      if (start) open.set(heap, { at: now, before: Number(start[1]), kind: start[2], pauses: [] })
      const c = open.get(heap)
      if (!c) continue
      for (const [, p] of rest.matchAll(/ p=([\d.]+)ms/g)) c.pauses.push(Number(p))
      const end = /=> (\d+)kb, p=[\d.]+ms \(max [\d.]+\), cycle ([\d.]+)ms END/.exec(rest)
      if (!end) continue
      open.delete(heap)
      const cycle = Number(end[2])
      collections.push([Math.round(Math.min(c.at, now - cycle)), Math.round(cycle), Math.round(Math.max(...c.pauses)), c.kind, c.before, Number(end[1])])
    }
  })
}
const lines = () => (existsSync(probe) ? readFileSync(probe, 'utf8').split('\n') : [])
async function until(prefix) {
  const end = Date.now() + hangMs
  for (;;) {
    const line = lines().find((l) => l.startsWith(prefix))
    if (line) return line.slice(prefix.length)
    const error = lines().find((l) => l.startsWith('probe:bench:error:'))
    if (error) throw new Error(error)
    if (child.exitCode !== null) throw new Error(`the program ended (status ${child.exitCode})`)
    if (Date.now() > end) throw new Error(`no probe line ${prefix}`)
    await new Promise((ok) => setTimeout(ok, 50))
  }
}

function descendants(pid) {
  const out = []
  const todo = [pid]
  while (todo.length) {
    const p = todo.shift()
    out.push(p)
    for (const t of readdirSync(`/proc/${p}/task`, { withFileTypes: false })) {
      try {
        todo.push(...readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number))
      } catch {}
    }
  }
  return out
}
function webProcess() {
  return descendants(child.pid).find((p) => {
    try {
      return readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces')
    } catch {
      return false
    }
  })
}
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100
// A process's CPU time, all its threads; with `thread`, that thread's alone.
const cpuMs = (pid, thread) => {
  const f = readFileSync(thread ? `/proc/${pid}/task/${thread}/stat` : `/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return ((Number(f[11]) + Number(f[12])) * 1000) / ticks
}
const rssKB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0)

const ms = (v) => `${Math.round(v)} ms`
const pct = (xs, p) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))] : 0)

try {
  await until('probe:bench:warm')
  const web = webProcess()
  if (!web) throw new Error('no web process found')
  const baseRSS = rssKB(web)
  let peak = 0
  let sampling = true
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, rssKB(web))
      await new Promise((ok) => setTimeout(ok, 50))
    }
  })()
  await until('probe:bench:once')
  const oncePeak = peak - baseRSS
  sent = null
  peak = 0
  const streamBase = rssKB(web)
  await until('probe:bench:streaming')
  const startedAt = Date.now()
  const cpuBefore = cpuMs(web)
  // The web process's main thread is the one its id names: the page's script, style, layout and paint.
  const mainBefore = cpuMs(web, web)
  const hostBefore = cpuMs(child.pid)
  const geometry = lines().find((l) => l.startsWith('geometry '))?.split(' ').slice(1).map(Number)
  if (geometry) execFileSync('xdotool', ['mousemove', String(geometry[0] + geometry[2] / 2), String(geometry[1] + geometry[3] / 2)])
  // Keys go on until the answer's final form is reported: the page must answer the user while
  // it settles the answer after its last piece too. The page leaves that work while keys come
  // close together, so from a second after the last piece they come with pauses between them,
  // and some come just as the work has taken up again.
  const keySent = []
  const streamLine = () => lines().find((l) => l.startsWith('probe:bench:stream:'))
  while (!streamLine() && child.exitCode === null && Date.now() - startedAt < hangMs) {
    keySent.push(Date.now())
    execFileSync('xdotool', ['type', '--delay', '0', 'k'])
    const pausing = sent && Date.now() > sent.lastAt + 1000
    await new Promise((ok) => setTimeout(ok, pausing ? 450 + Math.random() * 250 : 250))
  }
  const stream = JSON.parse(await until('probe:bench:stream:'))
  const cpu = cpuMs(web) - cpuBefore
  const mainCPU = cpuMs(web, web) - mainBefore
  const hostCPU = cpuMs(child.pid) - hostBefore
  sampling = false
  await sampler
  const streamPeak = peak - streamBase
  const until_final = stream.final - startedAt
  console.log(`window: answer ${answer.length} characters, ${fences} fences; streamed in ${sent.pieces} pieces of 20 at ${rate}/s over ${ms(sent.lastAt - startedAt)}`)
  console.log(`window streamed: whole text on screen ${ms(stream.sentinelText - sent.lastAt)} after the last piece (goal ≤ 1000 ms)`)
  console.log(`window streamed: formatted to its end ${ms(stream.sentinelFormatted - sent.lastAt)} after the last piece (goal ≤ 500 ms); final form ${ms(stream.final - sent.lastAt)}`)
  console.log(`window streamed: the turn's end taken in ${ms(stream.ended - sent.lastAt)} after the last piece, the final form ${ms(stream.final - stream.ended)} after that`)
  console.log(`window streamed: ${stream.keys.length} of ${keySent.length} keys seen, key to frame p50 ${ms(pct(stream.keys, 0.5))}, p95 ${ms(pct(stream.keys, 0.95))}, max ${ms(Math.max(0, ...stream.keys))} (goal ≤ 100 ms)`)
  // The same keys timed from before xdotool was started, on this side's clock: each frame
  // goes with the last key sent before it (keys go out 250 ms apart).
  const fromSend = stream.keysShown.map((at) => at - Math.max(...keySent.filter((s) => s <= at)))
  console.log(`window streamed: key to frame from its send (xdotool's start included) p50 ${ms(pct(fromSend, 0.5))}, p95 ${ms(pct(fromSend, 0.95))}, max ${ms(Math.max(0, ...fromSend))}`)
  const afterLast = stream.keysShown.map((at, i) => [at, stream.keys[i]]).filter(([at]) => at > sent.lastAt).map(([, took]) => took)
  console.log(`window streamed: of those, ${afterLast.length} shown after the last piece, max ${ms(Math.max(0, ...afterLast))}`)
  const share = (v) => `${((v / until_final) * 100).toFixed(0)}%`
  console.log(`window streamed: web process main thread CPU ${ms(mainCPU)} of ${ms(until_final)} = ${share(mainCPU)} (goal ≤ 50%); all its threads ${ms(cpu)} = ${share(cpu)}; the program's own process (the bridge's side) ${ms(hostCPU)}`)
  const holds = stream.holds.map(([at, took, height]) => [at - stream.asked, took, height])
  const lastAt = sent.lastAt - stream.asked
  const held = (xs) => Math.max(0, ...xs.map(([, took]) => took))
  console.log(`window streamed: the page's main thread held at most ${ms(held(holds.filter(([at]) => at < lastAt)))} while the answer streamed, ${ms(held(holds.filter(([at, took]) => at + took >= lastAt)))} from its last piece to its final form; ${holds.filter(([, took]) => took > 100).length} holds over 100 ms (goal: none)`)
  if (process.env.BENCH_DETAIL) {
    // The changes between skipped and laid out that came as a hold ended (their events are
    // sent after the update that made them).
    const skips = stream.skips.map(([at, ...rest]) => [at - stream.asked, ...rest])
    const near = ([at, took]) => skips.filter(([s]) => s >= at && s <= at + took + 20).length
    console.log(`window streamed: the question was sent at ${stream.asked.toFixed(0)} (epoch ms)`)
    console.log('window streamed: holds of the main thread over 100 ms [ms after the question was sent, ms, the list\'s height, blocks skipped or laid out anew as it ended]:', JSON.stringify(holds.filter(([, took]) => took > 100).map((h) => [...h, near(h)])))
    // The page's measured work that overlaps each of those holds.
    const work = stream.work.map(([at, ...rest]) => [at - stream.asked, ...rest])
    const within = ([at, took]) => work.filter(([w, d]) => w + d >= at - 5 && w <= at + took + 5)
    console.log('window streamed: the grammar work and renders over 20 ms in those holds [ms after the question was sent, ms, what]:', JSON.stringify(holds.filter(([, took]) => took > 100).map((h) => [h[0], h[1], within(h)])))
    if (process.env.BENCH_DETAIL === 'work') console.log('window streamed: all measured work [ms after the question was sent, ms, what]:', JSON.stringify(work))
    if (process.env.BENCH_DETAIL === 'work') console.log('window streamed: every hold over 50 ms and the work in it [ms after the question was sent, ms, what]:', JSON.stringify(holds.map((h) => [h[0], h[1], within(h)])))
    const grammarWork = work.filter(([, , what]) => !String(what).startsWith('render'))
    console.log(`window streamed: grammar work: ${grammarWork.length} measured steps, longest ${ms(Math.max(0, ...grammarWork.map(([, d]) => d)))}, sum ${ms(grammarWork.reduce((a, [, d]) => a + d, 0))}, over 50 ms:`, JSON.stringify(grammarWork.filter(([, d]) => d > 50)))
    const gaps = (frames) =>
      JSON.stringify(
        frames
          .slice(1)
          .map(([t], i) => [frames[i][0] - stream.asked, t - frames[i][0], frames[i][1] - frames[i][0]])
          .filter(([, gap]) => gap > 25),
      )
    console.log('window streamed: frames over 25 ms apart in the first second [ms after the question was sent, ms to the next frame, of which its rendering]:', gaps(stream.firstFrames))
    console.log('window streamed: the same from the turn\'s end to the final form:', gaps(stream.lastFrames))
    const byClass = {}
    for (const [, skipped, kind] of skips) (byClass[kind] ??= [0, 0])[skipped ? 0 : 1]++
    console.log('window streamed: blocks skipped or laid out anew over the whole run, by class [skipped, laid out]:', JSON.stringify(byClass))
    console.log('window streamed: blocks skipped or laid out anew in the first second [ms after the question was sent, skipped, class, message (counted from the first in the list).code block]:', JSON.stringify(skips.filter(([at]) => at < 1000)))
  }
  if (gcLog) {
    const during = collections.filter(([at]) => at >= stream.asked && at <= stream.final).map(([at, ...rest]) => [at - stream.asked, ...rest])
    const full = during.filter((c) => c[3] === 'F')
    console.log(`window streamed: ${during.length} collections of the script heap, ${full.length} full, longest ${ms(Math.max(0, ...during.map((c) => c[1])))}, longest stop ${ms(Math.max(0, ...during.map((c) => c[2])))}, sum ${ms(during.reduce((a, c) => a + c[1], 0))}`)
    console.log('window streamed: full collections and those over 20 ms [ms after the question was sent, ms, longest stop, kind, kB before, kB after]:', JSON.stringify(during.filter((c) => c[3] === 'F' || c[1] > 20)))
  }
  if (process.env.BENCH_DETAIL) {
    console.log('window streamed: keys over 100 ms [ms after the question was sent, ms]:', JSON.stringify(stream.slowKeys.map(([at, took]) => [at - stream.asked, took])))
    const slowSent = stream.keysShown.map((at, i) => [at - fromSend[i] - stream.asked, fromSend[i]]).filter(([, took]) => took > 100)
    console.log('window streamed: keys over 100 ms from their send [ms after the question was sent, ms]:', JSON.stringify(slowSent))
  }
  console.log(`window: the list ended ${stream.belowOnce} px above its bottom after the answer sent at once, ${stream.below} px after the streamed one (goal ≤ 2 px)`)
  const sum = stream.renders.reduce((a, b) => a + b, 0)
  console.log(`window streamed: ${stream.renders.length} renders for ${sent.pieces} pieces, p50 ${ms(pct(stream.renders, 0.5))}, p95 ${ms(pct(stream.renders, 0.95))}, max ${ms(Math.max(0, ...stream.renders))}, sum ${ms(sum)}`)
  if (!firstMode) console.log(`window: web process resident memory grew at most ${(oncePeak / 1024).toFixed(1)} MB for the answer sent at once, ${(streamPeak / 1024).toFixed(1)} MB streamed = ${(streamPeak / Math.max(1, oncePeak)).toFixed(2)}x (goal ≤ 2x)`)
  // The same from where each started: the growth for the streamed answer is from what the one
  // sent at once left.
  if (!firstMode) console.log(`window: web process resident memory ${(baseRSS / 1024).toFixed(1)} MB before the answer sent at once, at most ${((baseRSS + oncePeak) / 1024).toFixed(1)} MB with it; ${(streamBase / 1024).toFixed(1)} MB before the streamed one, at most ${((streamBase + streamPeak) / 1024).toFixed(1)} MB with it`)
} finally {
  child.kill('SIGTERM')
  await new Promise((ok) => (child.exitCode !== null ? ok() : child.once('exit', ok)))
  await ollama.close()
  rmSync(work, { recursive: true, force: true })
}
