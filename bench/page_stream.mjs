// The chat page against a fast local model, in Chromium through tools/devshell: a long
// Markdown answer with code fences streamed in 20-character pieces at a steady pace, against
// the same answer sent in one piece, each on a page whose grammars are already loaded.
// Figures come from the page's own render measures ("tolvar-markdown"), a long-task
// observer, key-to-frame times of keys typed in the chat box during the stream, and the
// renderer's main-thread time and JS heap (DevTools metrics).
// With "first", the answer (its fences led by C++) is the first on a page just opened, whose
// grammars load as its fences come, against the same answer streamed on a page that has them.
//   node bench/page_stream.mjs <devshell> [bytes, default 200000] [pieces a second, default 100] [first]
import { enableOllama, launchBrowser, mod, openShellPage, startDevshell, startFakeOllama } from '../frontend/e2e/harness.mjs'
import { longAnswer, streamAnswer } from '../frontend/e2e/longAnswer.mjs'
import { watchersSource } from './stream_watch.mjs'

const [devshell, bytesArg, rateArg, modeArg] = process.argv.slice(2)
if (!devshell) {
  console.error('usage: node bench/page_stream.mjs <devshell> [bytes] [pieces a second]')
  process.exit(2)
}
process.env.TOLVAR_DEVSHELL = devshell
const bytes = Number(bytesArg ?? 200_000)
const rate = Number(rateArg ?? 100)
const fences = 20
const model = 'tiny:latest'
const sentinel = 'That is all there is to it.'
const firstMode = modeArg === 'first'
const answer = longAnswer(bytes, fences, sentinel, { cppFirst: firstMode })
// The grammars compile their rules as code first meets them: each page is warmed with the
// same answer, sent at once, before it is measured.
const warmup = answer

let plan = []
let sent = null
const ollama = await startFakeOllama({
  model,
  async chat(_request, res) {
    const { text, size, perSecond } = plan.shift()
    sent = await streamAnswer(res, model, text, { size, perSecond })
  },
})
const shell = await startDevshell()
const browser = await launchBrowser()

async function readyPage() {
  const page = await openShellPage(browser, shell)
  await enableOllama(page, ollama.url)
  await page.reload()
  await page.getByTestId('model-select').locator(`option[value="ollama/${model}"]`).waitFor({ state: 'attached' })
  await page.getByTestId('model-select').selectOption(`ollama/${model}`)
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Performance.enable')
  return { page, cdp }
}

async function metrics(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics')
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]))
}

async function ask(page, text) {
  await page.getByTestId('chat-textarea').fill(text)
  await page.keyboard.press(`${mod}+Enter`)
}

// Waits for the last answer to be final: not streaming, every copy button in place.
async function finalAnswer(page, count) {
  await page.waitForFunction(
    (count) => {
      const a = [...document.querySelectorAll('[data-role="assistant"]')].at(-1)
      return a && !a.querySelector('[data-streaming]') && a.querySelectorAll('.code-copy-button').length === count
    },
    count,
    { timeout: 0, polling: 50 },
  )
}

// In the page: when the sentinel first shows as text and as formatted text, when the
// answer is final, long tasks, render measures, and key-to-frame times.
function observe(sentinel) {
  const w = (window.__bench = { longTasks: [], longAt: [], work: [], renders: [], slow: [], keys: [], slowKeys: [], sentinelText: 0, sentinelFormatted: 0, final: 0 })
  const earlier = document.querySelectorAll('[data-role="assistant"]').length
  const epoch = () => performance.timeOrigin + performance.now()
  // Long tasks over 100 ms also as [epoch ms at their start, ms], and the page's measures of its
  // grammar work ("tolvar-grammar") and renders over 20 ms as [epoch ms, ms, what], to set
  // beside them.
  new PerformanceObserver((l) =>
    l.getEntries().forEach((e) => {
      w.longTasks.push(e.duration)
      if (e.duration > 100) w.longAt.push([Math.round(performance.timeOrigin + e.startTime), Math.round(e.duration)])
    }),
  ).observe({ type: 'longtask' })
  // Frames held over 100 ms, [ms after the watch began, ms, of which style and layout, forced
  // style and layout, and the longest scripts in it as [ms, what ran them, where]].
  w.frames = []
  const began = (w.began = performance.now())
  try {
    new PerformanceObserver((l) => l.getEntries().forEach((e) => {
        if (e.duration <= 100) return
        const scripts = [...(e.scripts ?? [])].sort((a, b) => b.duration - a.duration).slice(0, 3)
        w.frames.push([Math.round(e.startTime - began), Math.round(e.duration), Math.round(e.startTime + e.duration - (e.styleAndLayoutStart || e.startTime + e.duration)), Math.round(scripts.reduce((n, s) => n + (s.forcedStyleAndLayoutDuration ?? 0), 0)), scripts.map((s) => [Math.round(s.duration), s.invoker, `${s.sourceFunctionName}@${s.sourceURL.split('/').pop()}:${s.sourceCharPosition}`])])
      })).observe({ type: 'long-animation-frame', buffered: false })
  } catch {}
  new PerformanceObserver((l) => l.getEntries().forEach((e) => {
      if (e.name === 'tolvar-grammar' || (e.name === 'tolvar-markdown' && e.duration > 20)) w.work.push([Math.round(performance.timeOrigin + e.startTime), Math.round(e.duration), e.name === 'tolvar-grammar' ? e.detail : `render ${e.detail?.chars}`])
      if (e.name !== 'tolvar-markdown') return
      w.renders.push(e.duration)
      if (e.duration > 50) w.slow.push([Math.round(e.duration), e.detail.chars, e.detail.final])
    })).observe({ type: 'measure' })
  // Cheap until the last piece is sent, so the watching does not weigh on the page.
  const look = () => {
    if (!w.lastSent) return
    const all = document.querySelectorAll('[data-role="assistant"]')
    const a = all.length > earlier ? all[all.length - 1] : null
    if (!a) return
    noteSentinel(w, a, sentinel, epoch)
    if (!w.final && !a.querySelector('[data-streaming]') && a.querySelector('.code-copy-button')) w.final = epoch()
  }
  w.look = look
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-streaming'] })
  watchKeys('[data-testid="chat-textarea"]', w.keys, w.slowKeys)
}

const ms = (v) => `${Math.round(v)} ms`
const mb = (v) => `${(v / 1e6).toFixed(1)} MB`
const pct = (xs, p) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))] : 0)

async function run(streamed, { warm = true } = {}) {
  const { page, cdp } = await readyPage()
  if (warm) {
    plan.push({ text: warmup, size: 1 << 20, perSecond: 1 })
    await ask(page, 'Warm up.')
    await finalAnswer(page, fences)
  }
  await cdp.send('HeapProfiler.collectGarbage')
  const before = await metrics(cdp)
  await page.evaluate(`(() => {\n${watchersSource}(${observe})(${JSON.stringify(sentinel)})\n})()`)
  // BENCH_PROFILE=1: where the stream's main-thread time went; BENCH_PROFILE=frames: that of each
  // frame over 100 ms besides (a finer sampling).
  const profiling = streamed && process.env.BENCH_PROFILE
  let profileAt = 0
  if (profiling) {
    await cdp.send('Profiler.enable')
    if (process.env.BENCH_PROFILE === 'frames') await cdp.send('Profiler.setSamplingInterval', { interval: 500 })
    await cdp.send('Profiler.start')
    profileAt = await page.evaluate(() => performance.now() - window.__bench.began)
  }
  // BENCH_HEAP=1: where the stream's allocations come from, collected ones included;
  // BENCH_HEAP=old: only those that outlived the young generation (the old one's garbage).
  // BENCH_DEPTH=n: each site with the n - 1 callers above it.
  const heapSampling = streamed && process.env.BENCH_HEAP
  if (heapSampling) await cdp.send('HeapProfiler.startSampling', { samplingInterval: 16384, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: process.env.BENCH_HEAP !== 'old' })
  const tracing = streamed && process.env.BENCH_TRACE
  const traceEvents = []
  if (tracing) {
    cdp.on('Tracing.dataCollected', ({ value }) => traceEvents.push(...value))
    await cdp.send('Tracing.start', { categories: 'toplevel,devtools.timeline,blink,v8', transferMode: 'ReportEvents' })
  }
  plan.push(streamed ? { text: answer, size: 20, perSecond: rate } : { text: answer, size: 1 << 22, perSecond: 1 })
  sent = null
  const startedAt = Date.now()
  await ask(page, 'The long one.')
  // Not through a locator: its query walks the whole page, long answers and all, in one task.
  await page.evaluate(() => document.querySelector('[data-testid="chat-textarea"]').focus())
  let peakHeap = 0
  const marking = (async () => {
    while (!sent) await new Promise((ok) => setTimeout(ok, 5))
    await page.evaluate(() => {
      window.__bench.lastSent = true
      window.__bench.look()
    })
  })()
  // BENCH_LIVE=1: now and then a full collection, to tell what the stream keeps alive from
  // what is garbage not yet collected (the collections change the figures they sit among).
  const live = streamed && process.env.BENCH_LIVE
  const lives = []
  let samples = 0
  const sampling = (async () => {
    while (!sent || !(await page.evaluate(() => window.__bench.final))) {
      const used = (await metrics(cdp)).JSHeapUsedSize
      peakHeap = Math.max(peakHeap, used)
      if (live && ++samples % 40 === 0) {
        await cdp.send('HeapProfiler.collectGarbage')
        lives.push([used, (await metrics(cdp)).JSHeapUsedSize])
      }
      if (streamed && !sent) await page.keyboard.type('k')
      await new Promise((ok) => setTimeout(ok, 250))
    }
  })()
  await finalAnswer(page, fences)
  await marking
  await sampling
  const after = await metrics(cdp)
  if (live) console.log('heap before and after a full collection, during the stream:', lives.map(([a, b]) => `${mb(a)} -> ${mb(b)}`).join(', '))
  if (profiling) {
    const { profile } = await cdp.send('Profiler.stop')
    const self = new Map()
    const dt = profile.timeDeltas
    const byId = new Map(profile.nodes.map((n) => [n.id, n]))
    profile.samples.forEach((id, i) => {
      const f = byId.get(id).callFrame
      const key = `${f.functionName || '(anon)'} ${f.url.split("/").pop()}:${f.lineNumber}:${f.columnNumber}`
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000)
    })
    console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${Math.round(v)} ms ${k}`).join('\n'))
    if (process.env.BENCH_PROFILE === 'frames') {
      // Each long frame's samples, by their own function and by the chain of callers above.
      const frames = await page.evaluate(() => window.__bench.frames)
      const times = []
      let t = 0
      profile.samples.forEach((id, i) => times.push([(t += dt[i] ?? 0) / 1000, id]))
      const parent = new Map()
      for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id)
      const name = (n) => { const f = n.callFrame; return `${f.functionName || '(anon)'}:${f.lineNumber}` }
      for (const [at, took] of frames) {
        const own = new Map()
        const chains = new Map()
        for (const [tt, id] of times) {
          const when = tt + profileAt
          if (when < at || when > at + took) continue
          const k = name(byId.get(id))
          own.set(k, (own.get(k) ?? 0) + 0.5)
          const chain = []
          for (let n = id; n && chain.length < 6; n = parent.get(n)) chain.push(name(byId.get(n)))
          const ck = chain.join(' < ')
          chains.set(ck, (chains.get(ck) ?? 0) + 0.5)
        }
        console.log(`frame at ${at} ms, ${took} ms: ` + [...own].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', '))
        console.log('   ' + [...chains].sort((a, b) => b[1] - a[1]).slice(0, 5).map(([k, v]) => `${v.toFixed(1)} ${k}`).join('\n   '))
      }
    }
  }
  if (heapSampling) {
    const { profile } = await cdp.send('HeapProfiler.stopSampling')
    const self = new Map()
    const walk = (n, up) => {
      const f = n.callFrame
      const here = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber}:${f.columnNumber}`
      const chain = [here, ...up].slice(0, Number(process.env.BENCH_DEPTH ?? 1))
      const key = chain.join(' < ')
      self.set(key, (self.get(key) ?? 0) + n.selfSize)
      n.children.forEach((c) => walk(c, [here, ...up]))
    }
    walk(profile.head, [])
    console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${mb(v)} ${k}`).join('\n'))
  }
  if (tracing) {
    // The renderer's main thread: time by kind of work, the longest kinds first.
    const complete = new Promise((ok) => cdp.once('Tracing.tracingComplete', ok))
    await cdp.send('Tracing.end')
    await complete
    if (process.env.BENCH_TRACE !== '1') (await import('node:fs')).writeFileSync(process.env.BENCH_TRACE, JSON.stringify(traceEvents))
    // Each page the bench opened has a renderer of its own: the streaming one is the main
    // thread that was busiest.
    const mains = traceEvents.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`)
    const load = new Map(mains.map((k) => [k, 0]))
    for (const e of traceEvents) {
      const k = `${e.pid}:${e.tid}`
      if (e.ph === 'X' && load.has(k)) load.set(k, load.get(k) + (e.dur ?? 0))
    }
    const busiest = [...load].sort((a, b) => b[1] - a[1])[0]?.[0]
    const byName = new Map()
    for (const e of traceEvents) {
      if (e.ph !== 'X' || `${e.pid}:${e.tid}` !== busiest) continue
      const [n, d] = byName.get(e.name) ?? [0, 0]
      byName.set(e.name, [n + 1, d + (e.dur ?? 0) / 1000])
    }
    console.log([...byName].sort((a, b) => b[1][1] - a[1][1]).slice(0, 30).map(([k, [n, d]]) => `${Math.round(d)} ms ${n}x ${k}`).join('\n'))
  }
  const b = await page.evaluate(() => ({ ...window.__bench, look: undefined }))
  const streamMs = sent.lastAt - startedAt
  const out = {
    streamMs,
    textAfterLast: b.sentinelText - sent.lastAt,
    formattedAfterLast: b.sentinelFormatted - sent.lastAt,
    finalAfterLast: b.final - sent.lastAt,
    busy: (after.TaskDuration - before.TaskDuration) * 1000,
    // On a loaded machine a task's time includes the time its thread waited for a CPU:
    // the thread's own CPU time, and what the time went on, tell the two apart.
    cpu: (after.ThreadTime - before.ThreadTime) * 1000,
    parts: Object.fromEntries(['ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration', 'TaskOtherDuration'].map((k) => [k, (after[k] - before[k]) * 1000])),
    slow: b.slow,
    busyUntilFinal: b.final - startedAt,
    startedAt,
    longTasks: b.longTasks,
    // Long tasks over 100 ms with the measured work that overlaps each, [ms after the question was sent, ms, [[ms, ms, what]]].
    longWork: b.longAt.map(([at, took]) => [at - startedAt, took, b.work.filter(([w, d]) => w + d >= at - 5 && w <= at + took + 5).map(([w, ...rest]) => [w - startedAt, ...rest])]),
    grammarWork: b.work.filter(([, , what]) => !String(what).startsWith('render')),
    renders: b.renders,
    keys: b.keys,
    // Keys over 100 ms, as [ms after the question was sent, ms].
    slowKeys: b.slowKeys.map(([at, took]) => [at - startedAt, took]),
    peakHeap: Math.max(peakHeap, after.JSHeapUsedSize),
    heapBefore: before.JSHeapUsedSize,
    frames: b.frames,
    nodes: after.Nodes,
  }
  await page.close()
  return out
}

// The first answer on a page just opened against the same answer on one that has its grammars.
async function firstAgainstLater() {
  const first = await run(true, { warm: false })
  const later = await run(true)
  console.log(`answer: ${answer.length} characters, ${fences} fences led by C++; streamed in ${Math.ceil(answer.length / 20)} pieces of 20 at ${rate}/s`)
  const line = (name, r) => {
    const over = r.longTasks.filter((t) => t > 100).length
    const share = ((r.busy / r.busyUntilFinal) * 100).toFixed(0)
    return `${name}: longest task ${ms(Math.max(0, ...r.longTasks))}, ${over} over 100 ms; ${r.keys.length} keys, max ${ms(Math.max(0, ...r.keys))}, p95 ${ms(pct(r.keys, 0.95))}; main thread busy ${share}%; whole text ${ms(r.textAfterLast)}, final form ${ms(r.finalAfterLast)} after the last piece`
  }
  console.log(line('first answer after the page opens', first))
  console.log(line('the same answer on a page with its grammars', later))
  if (process.env.BENCH_DETAIL) console.log('first answer: frames over 100 ms [ms after the watch began, ms, style and layout, forced, scripts]:', JSON.stringify(first.frames))
  if (process.env.BENCH_DETAIL) console.log('first answer: long tasks [ms]', JSON.stringify(first.longTasks.map(Math.round)), 'keys over 100 ms [ms after the question, ms]', JSON.stringify(first.slowKeys), 'renders over 50 ms [ms, characters, final]', JSON.stringify(first.slow))
  if (process.env.BENCH_DETAIL) {
    console.log('first answer: long tasks over 100 ms with the grammar work and renders over 20 ms in them [ms after the question, ms, [[ms, ms, what]]]:', JSON.stringify(first.longWork))
    const g = first.grammarWork
    console.log(`first answer: grammar work: ${g.length} measured steps, longest ${ms(Math.max(0, ...g.map(([, d]) => d)))}, sum ${ms(g.reduce((a, [, d]) => a + d, 0))}, over 50 ms:`, JSON.stringify(g.filter(([, d]) => d > 50).map(([at, ...rest]) => [at - first.startedAt, ...rest])))
  }
  const worst = (r) => Math.max(0, ...r.longTasks, ...r.keys)
  console.log(`first against later: longest task or key ${ms(worst(first))} against ${ms(worst(later))} = ${(worst(first) / Math.max(1, worst(later))).toFixed(2)}x`)
  const ok = Math.max(0, ...first.longTasks) <= 100 && Math.max(0, ...first.keys) <= 100
  console.log(ok ? 'page first answer: all goals met' : 'page first answer: some goals missed')
  process.exitCode = ok ? 0 : 1
}

try {
  if (firstMode) {
    await firstAgainstLater()
  } else {
    const once = await run(false)
    const stream = await run(true)
    console.log(`answer: ${answer.length} characters, ${fences} fences; streamed in ${Math.ceil(answer.length / 20)} pieces of 20 at ${rate}/s over ${ms(stream.streamMs)}`)
    console.log(`sent at once: final form ${ms(once.finalAfterLast)} after it was sent; peak JS heap ${mb(once.peakHeap)}`)
    console.log(`streamed: whole text on screen ${ms(stream.textAfterLast)} after the last piece (goal ≤ 1000 ms)`)
    console.log(`streamed: formatted to its end ${ms(stream.formattedAfterLast)} after the last piece (goal ≤ 500 ms); final form (after the turn's end) ${ms(stream.finalAfterLast)}`)
    const maxKey = Math.max(0, ...stream.keys)
    console.log(`streamed: ${stream.keys.length} keys typed, key to frame p50 ${ms(pct(stream.keys, 0.5))}, p95 ${ms(pct(stream.keys, 0.95))}, max ${ms(maxKey)} (goal ≤ 100 ms)`)
    const busyShare = stream.busy / stream.busyUntilFinal
    console.log(`streamed: main thread busy ${ms(stream.busy)} of ${ms(stream.busyUntilFinal)} = ${(busyShare * 100).toFixed(0)}% (goal ≤ 50%); long tasks ${stream.longTasks.length}, longest ${ms(Math.max(0, ...stream.longTasks))}`)
    console.log(`streamed: main thread CPU ${ms(stream.cpu)} = ${((stream.cpu / stream.busyUntilFinal) * 100).toFixed(0)}% of the time; busy on ${Object.entries(stream.parts).map(([k, v]) => `${k.replace('Duration', '')} ${ms(v)}`).join(', ')}`)
    const renderSum = stream.renders.reduce((a, b) => a + b, 0)
    console.log(`streamed: ${stream.renders.length} renders for ${Math.ceil(answer.length / 20)} pieces, p50 ${ms(pct(stream.renders, 0.5))}, p95 ${ms(pct(stream.renders, 0.95))}, max ${ms(Math.max(0, ...stream.renders))}, sum ${ms(renderSum)}`)
    if (process.env.BENCH_DETAIL) console.log('slow renders [ms, characters, final]:', JSON.stringify(stream.slow), 'long tasks:', JSON.stringify(stream.longTasks.map(Math.round)))
    if (process.env.BENCH_DETAIL) console.log('keys over 100 ms [ms after the question was sent, ms]:', JSON.stringify(stream.slowKeys))
    if (process.env.BENCH_DETAIL) console.log('frames over 100 ms [ms after the watch began, ms, style and layout, forced, scripts]:', JSON.stringify(stream.frames))
    console.log(`streamed: peak JS heap ${mb(stream.peakHeap)} = ${(stream.peakHeap / once.peakHeap).toFixed(2)}x the answer sent at once (goal ≤ 2x)`)
    const ok = stream.textAfterLast <= 1000 && stream.formattedAfterLast <= 500 && maxKey <= 100 && busyShare <= 0.5 && stream.peakHeap <= 2 * once.peakHeap
    console.log(ok ? 'page stream: all goals met' : 'page stream: some goals missed')
    process.exitCode = ok ? 0 : 1
  }
} finally {
  await browser.close()
  await shell.stop()
  await ollama.close()
}
