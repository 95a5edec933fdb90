// The program's start against a bare GTK + WebKitGTK window (bench/bare_window.cpp) started
// in the same run, the two in turn: from the start of the process to the window's first frame
// with the page's own content, and to the page ready for input (the chat box shown in a frame).
// The program starts on a base folder set up by a first run that is not counted. With a second
// build of the program (a reference, say unchanged main) that one runs in the same turns too.
//   node bench/window_start.mjs <tolvar> <bare_window> [runs, default 7] [reference tolvar]
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const [tolvar, bare, runsArg, reference] = process.argv.slice(2)
if (!tolvar || !bare) {
  console.error('usage: node bench/window_start.mjs <tolvar> <bare_window> [runs] [reference tolvar]')
  process.exit(2)
}
const runs = Number(runsArg ?? 7)
// Only a hang takes this long.
const hangMs = 120_000

// Runs in the program's page as it loads: the first frame after the page put its content in,
// and the first after the chat box is there, each as epoch ms once the frame is done.
function startScript() {
  // The window probe lays the page out at every change of it, for tests that read where things
  // lie; nothing here does, and a user's window has no probe: it stops at its first look.
  window.__tolvarProbeLayoutDone = true
  const say = (text) => window.webkit.messageHandlers.probe.postMessage('probe:start:' + text)
  const app = document.getElementById('app')
  let framed = false
  const look = () => {
    if (!framed && app && app.childElementCount) {
      framed = true
      setTimeout(() => say('frame:' + Date.now()), 0)
    }
    const box = document.querySelector('[data-testid="chat-textarea"]')
    if (box && !box.disabled) return setTimeout(() => say('ready:' + Date.now()), 0)
    requestAnimationFrame(look)
  }
  requestAnimationFrame(look)
}

// The run that sets the base folder up: setup done, so later starts show the chat.
function setupScript() {
  window.tolvarBindings.cmd.App.CompleteSetup().then(() => window.webkit.messageHandlers.probe.postMessage('probe:start:setup:' + Date.now()))
}

const work = mkdtempSync(join(tmpdir(), 'tolvar-window-start-'))
const script = join(work, 'start.js')

const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n') : [])

// Starts `command`, waits until `done(lines of file)` gives the figures, then stops it.
async function timed(command, args, env, file, done) {
  rmSync(file, { force: true })
  const started = Date.now()
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: 'ignore' })
  const end = started + hangMs
  try {
    for (;;) {
      const figures = done(lines(file))
      if (figures) return figures.map((at) => at - started)
      if (child.exitCode !== null) throw new Error(`${command} ended (status ${child.exitCode})`)
      if (Date.now() > end) throw new Error(`${command} did not start: ${lines(file).slice(-5).join(" | ")}`)
      await new Promise((ok) => setTimeout(ok, 5))
    }
  } finally {
    child.kill('SIGTERM')
    await new Promise((ok) => (child.exitCode !== null || child.signalCode !== null ? ok() : child.once('exit', ok)))
  }
}

const probe = join(work, 'probe')
const marker = join(work, 'marker')
// Each build on a base folder of its own.
const programEnv = (base) => ({ TOLVAR_BASE_FOLDER: join(work, base), TOLVAR_WINDOW_PROBE: probe, TOLVAR_WINDOW_PROBE_PASSIVE: '1', TOLVAR_WINDOW_PROBE_SCRIPT: script, ASAN_OPTIONS: 'detect_leaks=0' })
const builds = [{ name: 'tolvar', path: tolvar, base: 'base' }, ...(reference ? [{ name: 'reference', path: reference, base: 'base-reference' }] : [])]
const setUp = (build) => {
  writeFileSync(script, `(${setupScript})();\n`)
  return timed(build.path, [], programEnv(build.base), probe, (all) => (all.some((l) => l.startsWith('probe:start:setup:')) ? [0] : undefined))
}
const program = (build) =>
  timed(build.path, [], programEnv(build.base), probe, (all) => {
    const at = (name) => Number(all.find((l) => l.startsWith(`probe:start:${name}:`))?.split(':')[3])
    return at('frame') && at('ready') ? [at('frame'), at('ready')] : undefined
  })
const bareWindow = () =>
  timed(bare, [marker], {}, marker, (all) => {
    const at = (name) => Number(all.find((l) => l.startsWith(`${name} `))?.split(' ')[1])
    return at('frame') && at('ready') ? [at('frame'), at('ready')] : undefined
  })

const sorted = (xs) => [...xs].sort((a, b) => a - b)
const median = (xs) => sorted(xs)[Math.floor((xs.length - 1) / 2)]
// Median, quartiles and range.
const spread = (xs, digits = 0) => {
  const s = sorted(xs)
  const at = (f) => s[Math.round((s.length - 1) * f)].toFixed(digits)
  return `median ${median(xs).toFixed(digits)} (quartiles ${at(0.25)}–${at(0.75)}, range ${at(0)}–${at(1)})`
}
try {
  // Sets up the base folders, and brings the programs' files into the page cache.
  for (const build of builds) await setUp(build)
  writeFileSync(script, `(${startScript})();\n`)
  for (const build of builds) await program(build)
  await bareWindow()
  const ours = Object.fromEntries(builds.map((b) => [b.name, []]))
  const theirs = []
  const sides = [...builds.map((b) => b.name), 'bare']
  for (let i = 0; i < runs; i++) {
    // Each run starts with another side, so a slow phase of the machine falls on all alike.
    const order = sides.slice(i % sides.length).concat(sides.slice(0, i % sides.length))
    for (const side of order) {
      if (side === 'bare') theirs.push(await bareWindow())
      else ours[side].push(await program(builds.find((b) => b.name === side)))
    }
  }
  const show = (xs) => xs.map((x) => Math.round(x)).join(' ')
  console.log(`window start, ${runs} runs in turn (ms from the start of the process)`)
  console.log(`  bare window: first frame ${spread(theirs.map((t) => t[0]))} [${show(theirs.map((t) => t[0]))}]`)
  for (const build of builds) {
    const o = ours[build.name]
    console.log(`  ${build.name}: first frame ${spread(o.map((x) => x[0]))} [${show(o.map((x) => x[0]))}]; ratio to the bare window's of the same run ${spread(o.map((x, i) => x[0] / theirs[i][0]), 2)}x (goal ≤ 1.2x)`)
    console.log(`  ${build.name}: ready for input ${spread(o.map((x) => x[1]))} [${show(o.map((x) => x[1]))}]; ratio to the bare window's first frame ${spread(o.map((x, i) => x[1] / theirs[i][0]), 2)}x (goal ≤ 1.3x)`)
  }
} finally {
  rmSync(work, { recursive: true, force: true })
}
