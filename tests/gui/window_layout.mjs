// The real window at its smallest size (800x600, on a virtual display, tests/gui/xvfb.sh): the
// long forms (New Agent, Add MCP Server, the project, corpus and tool-server pages) scroll in
// an area of their own while the frame and the tab strip stay where they are; the menu of the
// bottom card of Recent Conversations lies inside the window with every item reachable; and with
// six tabs the active one is in the tab strip. All of it from the page's own geometry. The page
// used to scroll as a whole (the frame slid away and the form drew over the tab strip), and the
// card's menu was cut off by the list's scrolling box.
//   node tests/gui/window_layout.mjs <tolvar>
import { ollamaLine, startFakeOllama, until } from '../../frontend/e2e/harness.mjs'
import { startWithPageScript } from './window_page.mjs'

const [tolvar] = process.argv.slice(2)
if (!tolvar) {
  console.error('usage: node tests/gui/window_layout.mjs <tolvar>')
  process.exit(2)
}
const model = 'tiny:latest'
// More cards than the list's box shows at once: its last card sits at the box's bottom, low in the window.
const conversations = 10
const ollama = await startFakeOllama({
  model,
  chat: (request, res) => {
    res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
    res.end(ollamaLine(model, 'A short answer.', { done: true, done_reason: 'stop', prompt_eval_count: 3, eval_count: 3 }))
  },
})

// Runs in the page: makes a project and a corpus, sets up the model (then reloads), holds a few
// conversations, then opens each form and the bottom card's menu and says what it measured.
function pageScript(ollamaURL, model, conversations) {
  const say = (kind, value) => window.webkit.messageHandlers.probe.postMessage(`probe:layout-${kind}:${JSON.stringify(value)}`)
  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms))
  const wait = async (ok, what) => {
    const end = Date.now() + 170_000
    while (!ok()) {
      if (Date.now() > end) throw new Error(`waited for ${what}`)
      await sleep(50)
    }
  }
  const frames = async (n) => {
    for (let i = 0; i < n; i++) await new Promise((ok) => requestAnimationFrame(ok))
  }
  const q = (selector) => document.querySelector(selector)
  const box = (el) => {
    const r = el.getBoundingClientRect()
    return [r.left, r.top, r.right, r.bottom].map(Math.round)
  }
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden'
  // Until no transition runs (the side panel slides open, the top bar and the page follow it).
  const still = () => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running')
  const frameNow = () => ({ frame: box(q('[data-testid="frame"]')), top: box(q('[data-testid="top-bar"]')), scrolled: document.scrollingElement.scrollTop })

  async function answered(n) {
    await wait(() => document.querySelectorAll('[data-role="assistant"]').length >= n && !q('[data-testid="typing-indicator"]'), 'the answer')
  }
  async function pickModel() {
    const option = `[data-testid="model-select"] option[value="ollama/${model}"]`
    await wait(() => q(option), 'the model in the chat box')
    const select = q('[data-testid="model-select"]')
    select.value = `ollama/${model}`
    select.dispatchEvent(new Event('change'))
  }
  // A panel's row: its "New ..." entry is row 0, its items follow.
  async function fromPanel(panel, row) {
    if (q('[data-testid="secondary-sidebar"]')?.dataset.panel !== panel) q(`[data-sidebar-button="${panel}"]`).click()
    const rows = () => [...document.querySelectorAll('[data-testid="secondary-sidebar"] [data-panel-index]')]
    const pick = () => (typeof row === 'number' ? rows()[row] : rows().find((r) => r.textContent.includes(row)))
    await wait(pick, `the row ${row} of the ${panel} panel`)
    pick().click()
  }

  // Opens a form, brings its last field or button into sight as a person scrolling to it
  // would, and says where the frame, the top bar and that control lie then.
  async function form(name, open, root) {
    await open()
    await wait(() => q(root), name)
    await frames(2)
    await wait(still, `${name} to settle`)
    // And laid out as it stays: a panel's list coming in can still move the frame by a few px.
    let before = frameNow()
    for (let again = 0; again < 100; again++) {
      await frames(2)
      const now = frameNow()
      if (JSON.stringify(now) === JSON.stringify(before)) break
      before = now
    }
    const page = q(root)
    const controls = [...page.querySelectorAll('button, input, textarea, select')].filter(shown)
    const last = controls.at(-1)
    // Long: its last control starts out below the window.
    const long = last.getBoundingClientRect().bottom > innerHeight
    last.scrollIntoView({ block: 'end' })
    await frames(3)
    say('form', { name, before, after: frameNow(), last: box(last), lastText: (last.textContent || last.placeholder || '').trim().slice(0, 40), long, view: [innerWidth, innerHeight] })
  }

  async function main() {
    const { ProjectsService, CorpusService } = window.tolvarBindings.cmd
    if (window.name !== 'layout:set') {
      await ProjectsService.CreateProject('Layout Project', 'A project whose pages are looked at in a small window.')
      await CorpusService.CreateCorpus({ name: 'Layout Corpus', description: 'A corpus whose page is looked at in a small window.' })
    }
    await chooseOllamaModel(ollamaURL, model, 'layout:set')

    // Conversations for the recent list, each asked in a fresh tab.
    for (let i = 1; i <= conversations; i++) {
      await pickModel()
      await askInPage(`Question number ${i}?`)
      await answered(1)
      q('[data-testid="new-tab"]').click()
      await wait(() => document.querySelectorAll('[role="tab"]').length === 2 && q('[data-testid="recent-conversations"]'), 'a new tab')
      q('[role="tab"] [data-role="close-tab"]').click()
      await wait(() => document.querySelectorAll('[role="tab"]').length === 1, 'the answered tab to close')
    }
    await wait(() => document.querySelectorAll('[data-testid="mru-card"]').length === conversations, 'every conversation in the list')

    await form('New Agent', () => fromPanel('agents', 0), '[data-testid="create-agent"]')
    await form('Add MCP Server', () => fromPanel('mcp', 0), '[data-screen="mcp_wizard"]')
    await form('New Project', () => fromPanel('projects', 0), '[data-testid="create-project"]')
    await form(
      'project settings',
      async () => {
        await fromPanel('projects', 'Layout Project')
        await wait(() => q('[data-testid="project-details"] [data-subtab="settings"]'), 'the project page')
        q('[data-testid="project-details"] [data-subtab="settings"]').click()
      },
      '[data-testid="project-details"]',
    )
    await form('New Corpus', () => fromPanel('corpus', 0), '[data-testid="create-corpus"]')
    await form('corpus page', () => fromPanel('corpus', 'Layout Corpus'), '[data-testid="corpus-details"]')
    const servers = async () => {
      q('[data-sidebar-button="mcp"]').click()
      await wait(() => document.querySelectorAll('[data-testid="secondary-sidebar"] [data-panel-index]').length > 1, 'a tool server in the panel')
      await fromPanel('mcp', 1)
    }
    await form('tool-server page', servers, '[data-testid="mcp-details"]')
    q('[data-testid="secondary-sidebar"] button[title="Hide Sidebar"]').click()
    await wait(() => !q('[data-testid="secondary-sidebar"]'), 'the panel to close')

    // The bottom card's menu on the recent list of a new chat tab.
    q('[data-testid="new-tab"]').click()
    await wait(() => document.querySelectorAll('[data-testid="mru-card"]').length === conversations, 'the recent list')
    await wait(still, 'the frame to settle')
    const card = [...document.querySelectorAll('[data-testid="mru-card"]')].at(-1)
    card.scrollIntoView({ block: 'end' })
    await frames(3)
    const trigger = card.querySelector('[data-role="trigger"] button')
    trigger.click()
    await wait(() => document.querySelectorAll('[role="menuitem"]').length === 3, 'the menu')
    await frames(3)
    const items = [...document.querySelectorAll('[role="menuitem"]')].map((item) => {
      const r = item.getBoundingClientRect()
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)
      return { label: item.textContent.trim(), box: box(item), reached: !!hit && item.contains(hit) }
    })
    say('menu', { items, trigger: box(trigger), card: box(card), ...frameNow(), view: [innerWidth, innerHeight] })
    trigger.click()

    // Six tabs: the active header in the strip as tabs open and switch.
    const tabs = []
    const activeInRow = (step) => {
      const row = q('[data-role="tab-headers"]').getBoundingClientRect()
      const tab = q('[role="tab"][aria-selected="true"]').getBoundingClientRect()
      tabs.push({ step, row: [row.left, row.right].map(Math.round), tab: [tab.left, tab.right].map(Math.round) })
    }
    while (document.querySelectorAll('[role="tab"]').length < 6) {
      const n = document.querySelectorAll('[role="tab"]').length
      q('[data-testid="new-tab"]').click()
      await wait(() => document.querySelectorAll('[role="tab"]').length === n + 1, 'a new tab')
      await frames(2)
      activeInRow(`tab ${n + 1} opened`)
    }
    document.querySelectorAll('[role="tab"]')[0].click()
    await frames(2)
    activeInRow('the first chosen')
    say('tabs', tabs)
    say('done', true)
  }
  main().catch((e) => say('error', String(e?.stack || e)))
}

const { child, lines, stop } = startWithPageScript(tolvar, 'layout', pageScript, [ollama.url, model, conversations])
const reports = (kind) =>
  lines()
    .filter((l) => l.startsWith(`probe:layout-${kind}:`))
    .map((l) => JSON.parse(l.slice(`probe:layout-${kind}:`.length)))

const inside = ([l, t, r, b], [left, top, right, bottom]) => l >= left && t >= top && r <= right && b <= bottom
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b)

try {
  await until(() => {
    const error = reports('error')[0]
    if (error) throw new Error(`the page's script failed: ${error}`)
    if (child.exitCode !== null) throw new Error(`the program ended (status ${child.exitCode})`)
    return reports('done').length > 0
  }, 'the page to open the forms, the menu and the tabs')

  const faults = []
  for (const f of reports('form')) {
    const [w, h] = f.view
    if (f.after.scrolled !== 0) faults.push(`${f.name}: the whole page scrolled by ${f.after.scrolled} px`)
    if (!same(f.after.frame, [0, 0, w, h]) || !same(f.after.frame, f.before.frame)) faults.push(`${f.name}: the frame moved from ${f.before.frame} to ${f.after.frame}`)
    if (!same(f.after.top, f.before.top)) faults.push(`${f.name}: the tab strip moved from ${f.before.top} to ${f.after.top}`)
    if (!inside(f.last, [0, f.after.top[3], w, h])) faults.push(`${f.name}: its last control "${f.lastText}" at ${f.last} is not in the page's view below the tab strip`)
  }
  const forms = reports('form')
  for (const name of ['New Agent', 'Add MCP Server']) {
    const f = forms.find((x) => x.name === name)
    if (!f) faults.push(`${name}: not measured`)
    else if (!f.long) faults.push(`${name}: fits the window at this size, so nothing here shows how it scrolls`)
  }
  const [menu] = reports('menu')
  const whole = [0, 0, ...menu.view]
  for (const item of menu.items) {
    if (!inside(item.box, whole)) faults.push(`menu item ${item.label} at ${item.box} lies outside the window ${menu.view}`)
    if (!item.reached) faults.push(`menu item ${item.label} at ${item.box} is cut off or covered`)
  }
  if (menu.items.map((i) => i.label).join() !== 'Open,Move to Project,Delete') faults.push(`the menu holds ${menu.items.map((i) => i.label)}`)
  if (menu.scrolled !== 0 || !same(menu.frame, whole)) faults.push(`the recent list moved the frame to ${menu.frame} (page scrolled ${menu.scrolled} px)`)
  const [tabs] = reports('tabs')
  for (const t of tabs) {
    // As far as the strip has room for the header.
    const shown = Math.min(t.tab[1], t.row[1]) - Math.max(t.tab[0], t.row[0])
    if (shown < Math.min(t.tab[1] - t.tab[0], t.row[1] - t.row[0]) - 1 || t.tab[0] < t.row[0] - 1) faults.push(`${t.step}: the active tab at ${t.tab} is out of the strip ${t.row}`)
  }
  if (faults.length) throw new Error(faults.join('\n      '))
  console.log(
    `layout window: ${forms.map((f) => `${f.name}${f.long ? ' (scrolls)' : ''}`).join(', ')} keep the frame and the tab strip in place; ` +
      `the bottom card's menu lies at ${menu.items.map((i) => i.box[1]).join('/')} (its trigger at ${menu.trigger[1]}), inside ${menu.view}; the active tab stays in the strip`,
  )
} catch (err) {
  console.error(`FAIL: ${err.message}`)
  console.error(lines().filter((l) => l.startsWith('probe:layout')).slice(-12).join('\n'))
  process.exitCode = 1
} finally {
  await stop()
  await ollama.close()
}
