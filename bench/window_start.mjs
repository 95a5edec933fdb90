// The program's start against a bare GTK + WebKitGTK window (bench/bare_window.cpp) started
// in the same run, the two in turn: from the start of the process to the window's first frame
// with the page's own content, and to the page ready for input (the chat box shown in a frame).
// The program starts on a base folder set up by a first run that is not counted.
//   node bench/window_start.mjs <tolvar> <bare_window> [runs, default 7]
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const [tolvar, bare, runsArg] = process.argv.slice(2)
if (!tolvar || !bare) {
  console.error('usage: node bench/window_start.mjs <tolvar> <bare_window> [runs]')
  process.exit(2)
}
const runs = Number(runsArg ?? 7)
// Only a hang takes this long.
const hangMs = 120_000

// Runs in the program's page as it loads: the first frame after the page put its content in,
// and the first after the chat box is there, each as epoch ms once the frame is done.
function startScript() {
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
const programEnv = { TOLVAR_BASE_FOLDER: join(work, 'base'), TOLVAR_WINDOW_PROBE: probe, TOLVAR_WINDOW_PROBE_PASSIVE: '1', TOLVAR_WINDOW_PROBE_SCRIPT: script, ASAN_OPTIONS: 'detect_leaks=0' }
const setUp = () => {
  writeFileSync(script, `(${setupScript})();\n`)
  return timed(tolvar, [], programEnv, probe, (all) => (all.some((l) => l.startsWith('probe:start:setup:')) ? [0] : undefined))
}
const program = () =>
  timed(tolvar, [], programEnv, probe, (all) => {
    const at = (name) => Number(all.find((l) => l.startsWith(`probe:start:${name}:`))?.split(':')[3])
    return at('frame') && at('ready') ? [at('frame'), at('ready')] : undefined
  })
const bareWindow = () =>
  timed(bare, [marker], {}, marker, (all) => {
    const at = (name) => Number(all.find((l) => l.startsWith(`${name} `))?.split(' ')[1])
    return at('frame') && at('ready') ? [at('frame'), at('ready')] : undefined
  })

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)]
try {
  // Sets up the base folder, and brings both programs' files into the page cache.
  await setUp()
  writeFileSync(script, `(${startScript})();\n`)
  await program()
  await bareWindow()
  const ours = []
  const theirs = []
  for (let i = 0; i < runs; i++) {
    // Each run starts with the other side, so a slow phase of the machine falls on both alike.
    if (i % 2) {
      theirs.push(await bareWindow())
      ours.push(await program())
    } else {
      ours.push(await program())
      theirs.push(await bareWindow())
    }
  }
  const ratios = (k) => ours.map((o, i) => o[k] / theirs[i][k])
  const show = (xs) => xs.map((x) => Math.round(x)).join(' ')
  console.log(`window start, ${runs} runs in turn (ms from the start of the process)`)
  console.log(`  first frame: tolvar median ${median(ours.map((o) => o[0]))} ms [${show(ours.map((o) => o[0]))}], bare window ${median(theirs.map((t) => t[0]))} ms [${show(theirs.map((t) => t[0]))}]; ratio of each pair, median ${median(ratios(0)).toFixed(2)}x (goal ≤ 1.2x)`)
  console.log(`  ready for input: tolvar median ${median(ours.map((o) => o[1]))} ms [${show(ours.map((o) => o[1]))}], bare window's page script ran ${median(theirs.map((t) => t[1]))} ms; ratio to its first frame, median ${median(ours.map((o, i) => o[1] / theirs[i][0])).toFixed(2)}x (goal ≤ 1.3x)`)
} finally {
  rmSync(work, { recursive: true, force: true })
}
