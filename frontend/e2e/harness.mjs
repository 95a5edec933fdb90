// Browser tests of the built page (frontend/dist), run by `npm run test:e2e` (node --test).
//
// To add a test: create e2e/<name>.test.mjs, import what you need from this file and use
// node:test's describe/it/before/after. startStaticServer() serves dist on 127.0.0.1 at a
// random port; launchBrowser() starts Debian's /usr/bin/chromium with a fresh profile;
// openPage(browser, url) gives a page whose console errors are collected in page.errors.
// A test against the real back end calls startDevshell() (tools/devshell on a fresh data
// folder) instead of the static server and opens its pages with openShellPage(); any
// provider it talks to is a fake on 127.0.0.1, like everything else it reaches.
// testRig() registers the usual before/after hooks of a file (fake Ollama, shell or static
// server, browser) and hands back what they start.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { mkdir, mkdtemp, readdir, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { extname, join, normalize, resolve, sep } from 'node:path'
import { createInterface } from 'node:readline'
import { after, before } from 'node:test'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

// Every limit of these tests only catches a hang, far above what a slow, loaded machine needs.
export const hangLimitMs = 120_000

export const frontendDir = resolve(fileURLToPath(new URL('..', import.meta.url)))
export const distDir = join(frontendDir, 'dist')
export const resultsDir = join(frontendDir, 'test-results')

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
}

// The same strict policy the window applies: nothing inline, nothing from elsewhere.
const csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'"

export async function startStaticServer(root = distDir) {
  await readFile(join(root, 'index.html')).catch(() => {
    throw new Error(`${root} has no index.html: build the page first (npm run build)`)
  })
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname)
    const file = normalize(join(root, path === '/' ? 'index.html' : path))
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': csp })
      res.end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) }
}

export async function launchBrowser({ width = 1400, height = 900, colorScheme = 'dark' } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'tolvar-e2e-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width, height },
    colorScheme,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  // Waits of the page only guard against a hang: a loaded machine is slow.
  context.setDefaultTimeout(hangLimitMs)
  context.setDefaultNavigationTimeout(hangLimitMs)
  // Nothing but the local server may be reached.
  await context.route(/^(?!http:\/\/127\.0\.0\.1[:/]).*/, (route) => route.abort())
  return {
    context,
    async close() {
      await context.close()
      await rm(profile, { recursive: true, force: true })
    },
  }
}

// A stand-in for the shell's event runtime (no bound services, so the page uses its demo
// back end), letting a test push events as the window would.
function installFakeRuntime() {
  const listeners = new Map()
  window.tolvarRuntime = {
    on(name, fn) {
      const entry = (v) => fn(v)
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name).add(entry)
      return () => listeners.get(name)?.delete(entry)
    },
    off(name) {
      listeners.delete(name)
    },
    emit(name, value) {
      for (const fn of [...(listeners.get(name) ?? [])]) fn(value)
    },
    openURL(url) {
      window.__openedURLs = [...(window.__openedURLs ?? []), url]
    },
    clipboardText: async () => '',
  }
  localStorage.setItem('tolvar-virtual-delay', '0')
}

export async function openPage(browser, url, { darkMode } = {}) {
  const page = await browser.context.newPage()
  page.errors = []
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.errors.push(msg.text())
  })
  page.on('pageerror', (err) => page.errors.push(String(err)))
  await page.addInitScript(installFakeRuntime)
  if (darkMode !== undefined) {
    await page.addInitScript((dark) => localStorage.setItem('tolvar-dark-mode', String(dark)), darkMode)
  }
  await page.goto(url)
  await page.getByTestId('frame').waitFor()
  return page
}

export const mod = 'Control'

const devshellPath = process.env.TOLVAR_DEVSHELL ?? join(frontendDir, '..', 'build', 'tools', 'devshell', 'tolvar-devshell')

// Starts tools/devshell (the real back end) on a fresh data folder, `base`, which is
// removed again by stop(). `prepare(base)`, when given, runs before the back end starts
// (to lay down files it reads at start-up, such as tool-server definitions). Given a
// `base` of an earlier run, the shell starts on that folder instead (a restart of the
// program) and stop() leaves it to the test; kill() ends the back end with SIGKILL.
export async function startDevshell({ prepare, base: reused } = {}) {
  if (!existsSync(devshellPath)) throw new Error(`${devshellPath} not found: build the C++ side first`)
  const base = reused ?? (await mkdtemp(join(tmpdir(), 'tolvar-devshell-')))
  if (prepare) await prepare(base)
  const child = spawn(devshellPath, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, TOLVAR_BASE_FOLDER: base, ASAN_OPTIONS: 'detect_leaks=0' },
  })
  const url = await new Promise((ok, fail) => {
    child.once('exit', (code) => fail(new Error(`devshell ended early (${code})`)))
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^devshell: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)$/.exec(line)
      if (m) ok(m[1])
    })
  })
  const parsed = new URL(url)
  return {
    url,
    base,
    port: Number(parsed.port),
    token: parsed.searchParams.get('token'),
    async stop() {
      const ended = new Promise((ok) => child.once('exit', ok))
      child.stdin.end()
      await ended
      if (!reused) await rm(base, { recursive: true, force: true })
    },
    // Ends the back end at once, as kill -9 does, leaving the data folder as it was.
    async kill() {
      const ended = new Promise((ok) => child.once('exit', ok))
      child.kill('SIGKILL')
      await ended
    },
  }
}

// A page of the dev shell, once its bindings are in place. Uncaught exceptions go to
// page.errors, console errors (the page logs failed back-end calls there, such as the
// model list with no provider switched on) to page.consoleErrors, and the socket's
// incoming frames to page.frames.
export async function openShellPage(browser, shell, { darkMode } = {}) {
  const page = await browser.context.newPage()
  page.errors = []
  page.on('pageerror', (err) => page.errors.push(String(err)))
  page.consoleErrors = []
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.consoleErrors.push(msg.text())
  })
  page.frames = []
  page.on('websocket', (ws) => ws.on('framereceived', (f) => page.frames.push(JSON.parse(f.payload))))
  if (darkMode !== undefined) {
    await page.addInitScript((dark) => localStorage.setItem('tolvar-dark-mode', String(dark)), darkMode)
  }
  await page.goto(shell.url)
  await appMounted(page)
  return page
}

// A deterministic embedding of a text: each word adds to one of `dimension` slots chosen by
// its hash, and the vector has unit length. Texts sharing words point the same way.
export function fakeEmbedding(text, dimension = 768) {
  const v = new Array(dimension).fill(0)
  for (const word of text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []) {
    let h = 2166136261
    for (const c of word) h = Math.imul(h ^ c.codePointAt(0), 16777619) >>> 0
    v[h % dimension] += 1
  }
  const norm = Math.hypot(...v) || 1
  return v.map((x) => x / norm)
}

// A fake Ollama server on 127.0.0.1 listing `model` (and `models`). `chat(request, res)`,
// when given, answers POST /api/chat with the parsed request body; requests are kept in
// `requests`. POST /api/embed answers with fakeEmbedding vectors, after `embedGate` (a
// promise, or none) when one is set; those requests are kept in `embedRequests`. Embed
// request number `hold` (counting from 1, as embedRequests.length does) stays open until
// `release()`, which close() calls too.
export async function startFakeOllama({ model, models = [], chat } = {}) {
  const requests = []
  const embedRequests = []
  const fake = {
    requests,
    embedRequests,
    embedGate: null,
    hold: 0,
    release: () => {},
  }
  const server = createServer(async (req, res) => {
    let body = ''
    for await (const chunk of req) body += chunk
    if (req.method === 'GET' && req.url === '/api/tags') {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      const listed = [model, ...models].filter(Boolean)
      res.end(JSON.stringify({ models: listed.map((m) => ({ name: m, model: m, modified_at: '2026-12-01T09:00:00Z', size: 1234567 })) }))
      return
    }
    if (req.method === 'POST' && req.url === '/api/embed') {
      const request = JSON.parse(body)
      embedRequests.push(request)
      if (embedRequests.length === fake.hold) await new Promise((ok) => (fake.release = ok))
      if (fake.embedGate) await fake.embedGate
      const inputs = Array.isArray(request.input) ? request.input : [request.input]
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ model: request.model, embeddings: inputs.map((t) => fakeEmbedding(String(t))) }))
      return
    }
    if (chat && req.method === 'POST' && req.url === '/api/chat') {
      const request = JSON.parse(body)
      requests.push(request)
      await chat(request, res)
      return
    }
    res.writeHead(404).end()
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  fake.url = `http://127.0.0.1:${server.address().port}`
  fake.close = () => {
    fake.release()
    server.closeAllConnections?.()
    return new Promise((ok) => server.close(ok))
  }
  return fake
}

// A chat answer of a fake Ollama server for `model`: it asks for the file at `path()`
// through the filesystem server's read_file tool, and once the tool's answer is in the
// history says "The file says: " and what it read.
export function readsFileOnce(model, path) {
  return async (request, res) => {
    res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
    const toolAnswer = request.messages.find((m) => m.role === 'tool')
    if (!toolAnswer) {
      const call = { function: { name: 'filesystem_read_file', arguments: { path: path() } } }
      res.end(ollamaLine(model, { content: '', tool_calls: [call] }, { done: true, done_reason: 'stop' }))
      return
    }
    res.end(ollamaLine(model, { content: `The file says: ${toolAnswer.content.trim()}` }, { done: true, done_reason: 'stop' }))
  }
}

// One ndjson record of a streamed Ollama chat answer from `model`: `message` is the
// assistant's text, or the fields of its message ({ content, tool_calls }).
export function ollamaLine(model, message, extra = {}) {
  const fields = typeof message === 'string' ? { content: message } : message
  return JSON.stringify({ model, created_at: '2026-12-15T10:00:00.000000001Z', message: { role: 'assistant', ...fields }, ...extra }) + '\n'
}

// Registers a test file's before and after hooks and returns what they start, set once
// the first test runs: `ollama`, a fake Ollama server, when given (startFakeOllama's
// options, or a function that starts a server of the file's own); `shell`, the dev shell
// (startDevshell's options; false when the test starts it itself and puts it in
// rig.shell), or with `staticPage` `server`, the static server of dist, instead; and
// `browser`. `results` makes resultsDir for screenshots. `base`, a name prefix, makes
// rig.base, a data folder kept over the file's restarts of the program (with `shell: null`
// the tests start their shells on it) and removed last. After the tests each is closed,
// the browser first. A file's own set-up goes in `beforeStart()` or `afterStart(rig)`,
// its own clean-up in `afterStop()`: node's top-level before hooks do not wait for
// each other.
export function testRig({ ollama, shell = {}, staticPage = false, results = false, base, beforeStart, afterStart, afterStop } = {}) {
  const rig = {}
  before(async () => {
    await beforeStart?.()
    if (ollama) rig.ollama = await (typeof ollama === 'function' ? ollama() : startFakeOllama(ollama))
    if (base) rig.base = await mkdtemp(join(tmpdir(), base))
    if (staticPage) rig.server = await startStaticServer()
    else if (shell) rig.shell = await startDevshell(shell)
    rig.browser = await launchBrowser()
    if (results) await mkdir(resultsDir, { recursive: true })
    await afterStart?.(rig)
  })
  after(async () => {
    await rig.browser?.close()
    await rig.server?.close()
    await rig.shell?.stop()
    await rig.ollama?.close()
    await afterStop?.()
    if (rig.base) await rm(rig.base, { recursive: true, force: true })
  })
  return rig
}

// Set-up completed, Ollama switched on at `url` as the embedder (nomic-embed-text), and a
// corpus "Farm Library" over `docs` (its subfolders too with `recursive`) embedded with that
// model, not yet indexed; its id.
export async function addFarmCorpus(page, url, docs, { recursive = false } = {}) {
  return page.evaluate(
    async ({ url, docs, recursive }) => {
      const { App, ConversationsService, CorpusService } = window.tolvarBindings.cmd
      await App.CompleteSetup()
      await App.SaveOllamaSettings({ enabled: true, base_url: url, models: [] })
      await App.RefreshOllamaModels()
      await ConversationsService.ChangeEmbeddingModel('nomic-embed-text')
      const c = await CorpusService.CreateCorpus({ name: 'Farm Library', description: 'Farm notes' })
      await CorpusService.AddCorpusFolder(c.id, docs, recursive)
      await CorpusService.UpdateCorpus(c.id, { embedding_model: 'nomic-embed-text' })
      return c.id
    },
    { url, docs, recursive },
  )
}

// The page step before most tests: set-up completed, Ollama switched on at `url` and its
// models read.
export async function enableOllama(page, url) {
  await page.evaluate(async (url) => {
    const { App } = window.tolvarBindings.cmd
    await App.CompleteSetup()
    await App.SaveOllamaSettings({ enabled: true, base_url: url })
    await App.RefreshOllamaModels()
  }, url)
}

// The page's bindings are in place and the app has taken the place of index.html's static
// picture of the frame (keys pressed on the picture reach no handler).
export async function appMounted(page) {
  await page.waitForFunction(
    () =>
      window.tolvarBindings &&
      window.tolvarRuntime &&
      document.querySelector('#app > *') &&
      !document.querySelector('#app > [inert]'),
  )
}

// The page reloaded, once its bindings are in place again and the app is mounted.
export async function reloadShellPage(page) {
  await page.reload()
  await appMounted(page)
}

// Chooses Ollama's `model` in the chat bar, once the bar lists it.
export async function selectOllamaModel(page, model) {
  const select = page.getByTestId('model-select')
  await select.locator(`option[value="ollama/${model}"]`).waitFor({ state: 'attached' })
  await select.selectOption(`ollama/${model}`)
}

// A page of the rig's shell ready to chat with Ollama's `model` on the rig's fake server.
export async function openChatPage(rig, model) {
  const page = await openShellPage(rig.browser, rig.shell)
  await enableOllama(page, rig.ollama.url)
  await page.reload()
  await selectOllamaModel(page, model)
  return page
}

// Sends `text` from the chat box.
export async function ask(page, text) {
  await page.getByTestId('chat-textarea').fill(text)
  await page.keyboard.press(`${mod}+Enter`)
}

// The id of the conversation whose turn streamed to `page`, once the turn's end record
// has come (the answer is on screen before the turn's final save; "end" comes after it).
export async function endedTurn(page) {
  const stream = page.frames.flat().find((f) => f.type === 'event' && f.name.endsWith('stream'))
  await until(
    () => page.frames.flat().some((f) => f.type === 'event' && f.name === stream.name && f.value?.type === 'end'),
    "the turn's end record",
  )
  return stream.name.slice(0, -'stream'.length)
}

// The search settings page, from the settings panel (opened when it is not).
export async function openSearchSettings(page) {
  await page.getByTestId('frame').waitFor()
  const panel = page.locator('[data-testid="secondary-sidebar"][data-panel="settings"]')
  if (!(await panel.isVisible())) await page.locator('[data-sidebar-button="settings"]').click()
  await panel.locator('[data-settings-item="search"]').click()
  await page.getByTestId('search-settings').waitFor()
}

// The setup wizard from its start up to and through its Ollama step, connected to `url`.
export async function passWizardOllamaStep(page, url) {
  await page.getByTestId('setup-wizard').waitFor()
  await page.getByTestId('wizard-next').click()
  await page.locator('[data-llm="ollama"]').click()
  await page.getByTestId('wizard-next').click()
  await page.getByTestId('setup-ollama-url').fill(url)
  await page.getByTestId('setup-ollama-test').click()
  await page.getByTestId('setup-ollama-result').getByText('Connected to Ollama successfully!').waitFor()
  await page.getByTestId('wizard-next').click()
}

// The rest of the setup wizard after its Ollama step: search skipped, `folder` allowed to
// the filesystem server, and the summary passed to the main screen.
export async function passWizardWithFolder(page, folder) {
  await page.getByTestId('wizard-skip').click()
  await page.getByTestId('setup-filesystem').waitFor()
  await page.getByTestId('directory-path').fill(folder)
  await page.getByTestId('wizard-next').click()
  await page.getByTestId('summary-folders').getByText(folder).waitFor()
  await page.getByTestId('wizard-next').click()
  await page.getByTestId('frame').waitFor()
}

// Waits until `condition()` (which may be async) holds, looking every 50 ms for up to
// `seconds`.
export async function until(condition, what = 'the condition', seconds = hangLimitMs / 1000) {
  const end = Date.now() + seconds * 1000
  for (;;) {
    if (await condition()) return
    if (Date.now() > end) throw new Error(`waited ${seconds} s for ${what}`)
    await new Promise((ok) => setTimeout(ok, 50))
  }
}

// The files called `name` anywhere below `dir`.
export async function filesNamed(dir, name) {
  const out = []
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === name) out.push(join(entry.parentPath, entry.name))
  }
  return out
}

// The first file called `name` below `dir`, or undefined.
export async function findFile(dir, name) {
  return (await filesNamed(dir, name))[0]
}

// The texts of the Markdown files anywhere below `dir`.
export async function markdownTexts(dir) {
  const out = []
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith('.md')) out.push(await readFile(join(entry.parentPath, entry.name), 'utf8'))
  }
  return out
}

// The folder of agent `id` in the data folder `base`, or undefined once it is gone.
export async function agentFolder(base, id) {
  for (const entry of await readdir(base, { withFileTypes: true, recursive: true })) {
    if (entry.isDirectory() && entry.name === id && entry.parentPath.endsWith('agents')) return join(entry.parentPath, entry.name)
  }
  return undefined
}

// Opens the agent called `name` from the agents panel, once the page has its tabs.
export async function openAgent(page, name) {
  await page.locator('[role="tab"]').first().waitFor()
  await page.keyboard.press(`${mod}+Shift+A`)
  await page.locator('[data-testid="secondary-sidebar"] [data-panel-index]').filter({ hasText: name }).click()
  await page.getByTestId('agent-header').getByText(name).waitFor()
}

// A page of `shell` (startDevshell's) with the agent called `name` open; `options` as
// openShellPage's.
export async function openAgentPage(browser, shell, name, options) {
  const page = await openShellPage(browser, shell, options)
  await openAgent(page, name)
  return page
}

// Adds `text` through the Markdown editor that `button` of context section `section` opens.
export async function addText(page, section, button, text) {
  await page.getByTestId(section).getByRole('button', { name: button }).click()
  await page.getByTestId('editor-textarea').fill(text)
  await page.getByTestId('editor-save').click()
  await page.getByTestId('markdown-editor').waitFor({ state: 'detached' })
}
