// Markdown of answers, instructions and memories: markdown-it, code highlighted by shiki, and
// the result sanitised before any component puts it into the page (model output is untrusted).
// Both libraries are fetched with the first text to render, not at start.
import type { MarkdownIt } from 'markdown-it'
import type { DOMPurify } from 'dompurify'
import type { HighlighterCore } from 'shiki/core'
import { measureGrammarWork } from './grammarMeasure'
import { codeBlockHead, codeBlockTail, codeLinesMarkup, codeMarkerClasses, plainStyle, prepareTokenClasses } from './codeMarkup'

export { codeLinesClass, codeMarkerClasses } from './codeMarkup'

let highlighter: HighlighterCore | undefined
// Fetched with the highlighter: the grammars and the engine that runs them.
let grammars: typeof import('./grammars') | undefined
let ready: Promise<void> | undefined
const loading = new Map<string, Promise<void>>()
// Languages whose grammar has loaded or failed to, by their own names.
const settled = new Set<string>()
let md: MarkdownIt | undefined
let mdWithoutHtml: MarkdownIt | undefined
let markdownIt: typeof import('markdown-it').default | undefined
let purifier: DOMPurify | undefined
let libraries: Promise<void> | undefined

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;')
}

// With `pending`, the language whose grammar is on its way: the block is marked to be shown
// again highlighted once it is there (see highlightFence).
function plainBlock(code: string, pending?: string): string {
  const marks = pending ? [...codeMarkerClasses, pendingClass, `language-${pending}`] : codeMarkerClasses
  return `<pre class="${escapeHtml(marks.join(' '))}" style="${plainStyle}"><code>${escapeHtml(code)}</code></pre>`
}

export const pendingClass = 'code-pending'

// A long answer's finished fences are rendered again whenever the answer is (its final form,
// a restart after an edit): their highlighted form is kept, newest last, up to a budget of
// characters. A fence still streaming in is not kept: it changes with every render.
const highlighted = new Map<string, string>()
const highlightedBudget = 8_000_000
let highlightedSize = 0
let keepHighlights = true

// The highlighted markup of a fence is the highlighter's own, every token's text escaped: it is
// put in after the rest of its render is sanitised, in the place of a mark, rather than walked
// by the sanitiser an element a token (most of the cost of opening a long conversation).
let held: string[] | undefined

function highlight(code: string, lang: string): string {
  const html = fenceMarkup(code, lang)
  if (!held) return html
  held.push(html)
  return heldMark(held.length - 1)
}

// A mark serialised as it is only where it stands as text: in an attribute its quotes would
// be escaped. Raw markup of the text cannot name it (the nonce is the page's own). The marks
// are Latin-1 alone: one character past it in a render's markup and the engines hold all of
// it, and all markup made from it, at two bytes a character.
function heldMark(index: number): string {
  return `<pre>"${index}"held-${markNonce}</pre>`
}
let heldMarks: RegExp | undefined

// `clean`, the sanitised render of `raw`, with the held fences in place of their marks; if any
// mark is not found once as text, the raw render with its fences is sanitised whole instead.
function putBack(clean: string, raw: string, fences: string[]): string {
  if (!fences.length) return clean
  heldMarks ??= new RegExp(`<pre>"(\\d+)"held-${markNonce}</pre>`, 'g')
  const seen = new Set<number>()
  const out = clean.replace(heldMarks, (_, at: string) => {
    const i = Number(at)
    if (i < fences.length && !seen.has(i)) seen.add(i)
    else seen.add(-1)
    return fences[i] ?? ''
  })
  if (seen.size === fences.length && !seen.has(-1)) return out
  return sanitizeNow(raw.replace(heldMarks, (_, at: string) => fences[Number(at)] ?? ''))
}

// Renders with the fences held, sanitises, and puts them back.
function sanitizeRender(render: () => string): string {
  const fences: string[] = []
  const outer = held
  held = fences
  let raw: string
  try {
    raw = render()
  } finally {
    held = outer
  }
  return putBack(sanitizeNow(raw), raw, fences)
}

function fenceMarkup(code: string, lang: string): string {
  const language = lang.trim().split(/\s+/)[0] || 'text'
  const key = `${language}\n${code}`
  // A fence still streaming in is not looked up either: it goes on from its finished lines,
  // as does one that streamed in and has closed, whose lines are sanitised already.
  const known = keepHighlights && !(markGrown && grewFrom(code, language)) ? highlighted.get(key) : undefined
  if (known !== undefined) {
    highlighted.delete(key)
    highlighted.set(key, known)
    return known
  }
  const marked = openMark
  const html = highlightNow(code, language)
  // A fence whose finished lines stand as a mark is kept whole.
  const whole = openMark && openMark !== marked ? openMark.whole : html
  // A block shown plain because its grammar is not there yet, or because it closed far behind
  // its highlighted lines, is not kept.
  if (keepHighlights && closedBehind !== language && (language === 'text' || highlights(language))) {
    highlighted.set(key, whole)
    highlightedSize += key.length + whole.length
    for (const [oldKey, oldHtml] of highlighted) {
      if (highlightedSize <= highlightedBudget) break
      highlighted.delete(oldKey)
      highlightedSize -= oldKey.length + oldHtml.length
    }
  }
  return html
}

function tokenOptions(language: string, state?: GrammarState) {
  return {
    lang: language,
    theme: 'github-dark',
    // No time limit per line: on a busy machine the grammar would stop early
    // and colour the rest of the line as its last token, so what the reader
    // sees would depend on the machine's load.
    tokenizeTimeLimit: 0,
    ...(state ? { grammarState: state } : {}),
  }
}

function highlightNow(code: string, language: string): string {
  try {
    if (!highlighter) throw new Error('highlighter not ready')
    if (language !== 'text' && !highlights(language)) {
      // Plain until its grammar is there; a streaming answer is shown again then.
      if (knownLanguage(language) && !settledLanguage(language)) return plainBlock(code, language)
      throw new Error(`language "${language}" is not loaded`)
    }
    if (!keepHighlights && language !== 'text') return highlightGrowing(code, language, true, true)
    // A fence that was streaming in and has just closed goes on from the lines already done;
    // one that closed far behind them (it streamed in while its grammar was made ready) is
    // shown plain, to be put in again highlighted some lines a task (see highlightFence).
    if (language !== 'text' && grewFrom(code, language)) {
      if (markGrown && keepHighlights && !finalRender && openFence!.behind && linesAfter(code, openFence!.code.length, linesPerCatchUp)) {
        closedBehind = language
        return plainBlock(code, language)
      }
      return highlightGrowing(code, language, markGrown)
    }
    const part = highlightPart(code, language)
    return part.head + part.inner + codeBlockTail
  } catch (err) {
    console.warn('Failed to highlight code block:', err)
    return plainBlock(code)
  }
}

// The fence at the end of a streaming answer grows line by line: its finished lines are
// highlighted once, and each render highlights only the lines after them, going on from the
// grammar's state where the finished ones end.
type GrammarState = NonNullable<ReturnType<HighlighterCore['getLastGrammarState']>>
// `clean` is the markup of `inner` as it is shown: the highlighter's own, whose text is escaped,
// so it needs no sanitising (see highlight); a render's finished lines stand as a mark swapped
// for `clean` afterwards.
// `grew` is what the last lines added put after the `clean` before them.
type Grew = { from: string; added: string }
// `parts` are the finished lines as they were added, each a copy of its own: a render's fence
// text is a slice of that render's whole open block, which a part kept as a slice would hold
// on to until the next render, long enough to outlive the young generation.
type FenceLines = { parts: string[]; length: number }
// `seen` is how long the fence's finished lines were at the last render, highlighted or not.
let openFence: { language: string; code: FenceLines; inner: string; clean: string; state: GrammarState; grew?: Grew; behind?: boolean; seen: number } | undefined
// The mark in a render's markup and what stands for it, raw and sanitised.
let openMark: { mark: string; inner: string; clean: string; whole: string; grew?: Grew } | undefined
// Whether a fence that goes on from its finished lines may stand for them with the mark.
let markGrown = false
const markNonce = Math.random().toString(36).slice(2)
const fenceMark = `open-fence-${markNonce}-mark`

function highlightPart(code: string, language: string, state?: GrammarState): { head: string; inner: string; state?: GrammarState } {
  const { tokens, grammarState } = highlighter!.codeToTokens(code, tokenOptions(language, state))
  return { head: codeBlockHead(language), inner: codeLinesMarkup(tokens), state: grammarState }
}

// A copy of `text` that holds nothing else alive: a slice of a long string keeps all of it.
export function ownCopy(text: string): string {
  return (' ' + text).slice(1)
}

// Whether `finished` is `code` or `code` with lines after it, without building a copy of either.
function grownFrom(finished: string, code: FenceLines): boolean {
  if (finished.length < code.length) return false
  if (finished.length > code.length && finished.charCodeAt(code.length) !== 10) return false
  let at = 0
  for (const part of code.parts) {
    if (!finished.startsWith(part, at)) return false
    at += part.length
  }
  return true
}

function grewFrom(code: string, language: string): boolean {
  const known = openFence
  if (!known || known.language !== language) return false
  const end = code.lastIndexOf('\n')
  const finished = end < 0 ? '' : code.slice(0, end)
  return grownFrom(finished, known.code)
}

// A fence first highlighted when far ahead of its highlighted lines (it streamed in while its
// grammar loaded, or came in long between two renders) has this many more of them highlighted
// at each render than came in since the last one, until it has caught up, the others shown
// plain meanwhile. Only so many a render, it never caught up with a fast stream of short lines,
// and the render that closed it highlighted all it had left at once.
const linesPerCatchUp = 32

// How many line breaks `text` holds from `from` on.
function breaksFrom(text: string, from: number): number {
  let count = 0
  for (let at = text.indexOf('\n', from); at >= 0; at = text.indexOf('\n', at + 1)) count++
  return count
}
// Whether the last fence highlighted so is behind still.
let behind = false
// The language of a fence shown plain in the render going on as it closed far behind, and
// whether that render is a text's final one (which shows none so).
let closedBehind: string | undefined
let finalRender = false

// Whether `text` has more than `count` lines after `from`.
function linesAfter(text: string, from: number, count: number): boolean {
  let at = from
  for (let i = 0; i <= count; i++) {
    at = text.indexOf('\n', at + 1)
    if (at < 0) return false
  }
  return true
}

// Where the first `count` lines of `text` end.
function linesEnd(text: string, count: number): number {
  let at = -1
  for (let i = 0; i < count; i++) {
    at = text.indexOf('\n', at + 1)
    if (at < 0) return text.length
  }
  return at
}

// With `mark`, the finished lines stand as a mark in the result (see sanitizeOpen). With
// `catchUp`, only so many finished lines are highlighted at a time (see linesPerCatchUp).
function highlightGrowing(code: string, language: string, mark: boolean, catchUp = false): string {
  const end = code.lastIndexOf('\n')
  const finished = end < 0 ? '' : code.slice(0, end)
  let known = openFence
  if (!known || known.language !== language || !grownFrom(finished, known.code)) {
    // The grammar's state may hold pieces of the lines it read: they are read from the copy kept.
    const upTo = catchUp ? linesEnd(finished, linesPerCatchUp) : finished.length
    const lines = { parts: [ownCopy(finished.slice(0, upTo))], length: upTo }
    const part = end < 0 ? undefined : highlightPart(lines.parts[0], language)
    known = part?.state && { language, code: lines, inner: part.inner, clean: part.inner, state: part.state, behind: upTo < finished.length, seen: finished.length }
  } else if (finished.length !== known.code.length) {
    let newLines = finished.slice(known.code.length)
    if (catchUp && known.behind) {
      const came = finished.length > known.seen ? breaksFrom(finished, known.seen) + (known.seen === 0 ? 1 : 0) : 0
      newLines = newLines.slice(0, 1 + linesEnd(newLines.slice(1), linesPerCatchUp + came))
    }
    newLines = ownCopy(newLines)
    const added = highlightPart(newLines.slice(1), language, known.state)
    const more = '\n' + added.inner
    known.code.parts.push(newLines)
    const lines = { parts: known.code.parts, length: known.code.length + newLines.length }
    known = added.state && { language, code: lines, inner: known.inner + '\n' + added.inner, clean: known.clean + more, state: added.state, grew: { from: known.clean, added: more }, behind: lines.length < finished.length, seen: finished.length }
  } else {
    known.seen = finished.length
  }
  openFence = known
  if (!known) {
    const whole = highlightPart(code, language)
    return whole.head + whole.inner + codeBlockTail
  }
  behind = known.code.length < finished.length
  const rest =
    behind
      ? { head: codeBlockHead(language), inner: escapeHtml(code.slice(known.code.length + 1)) }
      : highlightPart(code.slice(end + 1), language, known.state)
  if (!mark || openMark || code.includes(fenceMark)) return `${rest.head}${known.inner}\n${rest.inner}</code></pre>`
  openMark = { mark: fenceMark, inner: known.inner, clean: known.clean, grew: known.grew, whole: `${rest.head}${known.inner}\n${rest.inner}</code></pre>` }
  return `${rest.head}${fenceMark}\n${rest.inner}</code></pre>`
}

// The open block's markup of the last render, split around the finished lines of its fence.
let openParts: OpenFence | undefined

// Renders and sanitises a block where the finished lines of a fence that streamed in may stand
// as a mark: those were sanitised as they were added, and go in after the rest is. The block's
// markup split around them is left in openParts.
function renderMarked(render: () => string): string {
  openMark = undefined
  openParts = undefined
  markGrown = true
  const fences: string[] = []
  const outer = held
  held = fences
  try {
    let raw: string
    try {
      raw = render()
    } finally {
      held = outer
    }
    return sanitizeOpen(raw, fences)
  } finally {
    markGrown = false
    openMark = undefined
  }
}

function sanitizeOpen(raw: string, fences: string[]): string {
  const open = openMark
  openMark = undefined
  const html = putBack(sanitizeNow(raw), raw, fences)
  if (!open) return html
  const parts = html.split(open.mark)
  if (parts.length === 2) {
    openParts = { open: parts[0], lines: open.clean, close: parts[1], ...(open.grew ? { grew: open.grew } : {}) }
    return parts[0] + open.clean + parts[1]
  }
  return html.split(open.mark).join(open.inner)
}

function renderer(html = true): MarkdownIt {
  if (!markdownIt) throw new Error('markdown-it not loaded')
  if (!html) {
    mdWithoutHtml ??= markdownIt({ html: false, linkify: true, typographer: true, highlight })
    return mdWithoutHtml
  }
  md ??= markdownIt({ html: true, linkify: true, typographer: true, highlight })
  return md
}

function loadLibraries(): Promise<void> {
  libraries ??= Promise.all([import('markdown-it'), import('dompurify')]).then(([it, purify]) => {
    markdownIt = it.default
    purifier = purify.default
  })
  return libraries
}

async function whenReady(): Promise<void> {
  ready ??= (async () => {
    const start = performance.now()
    const [{ createHighlighterCore }, theme, known] = await Promise.all([
      import('shiki/core'),
      import('shiki/dist/themes/github-dark.mjs'),
      import('./grammars'),
    ])
    grammars = known
    measureGrammarWork(start, 'highlighter: fetched')
    const made = performance.now()
    // The JavaScript engine needs no WebAssembly, which the window's content policy refuses.
    highlighter = await createHighlighterCore({ themes: [theme.default], langs: [], engine: known.engine })
    prepareTokenClasses(theme.default)
    measureGrammarWork(made, 'highlighter: made')
  })()
  await Promise.all([loadLibraries(), ready])
}

// The code of the fences that asked for a grammar, by the language's own name, as the last
// render that found it missing saw them: read ahead through the grammar as it is made ready.
const fenceSamples = new Map<string, string[]>()

function noteSamples(tokens: Tokens, names: string[]): void {
  if (!grammars || !names.length) return
  const { aliases } = grammars
  const wanted = new Set(names.map((n) => aliases[n] ?? n))
  const found = new Map<string, string[]>()
  for (const t of tokens) {
    if (t.type !== 'fence') continue
    const name = t.info.trim().split(/\s+/)[0]
    const own = aliases[name] ?? name
    if (!wanted.has(own) || settled.has(own)) continue
    let codes = found.get(own)
    if (!codes) found.set(own, (codes = []))
    codes.push(t.content)
  }
  for (const [name, codes] of found) fenceSamples.set(name, codes)
}

async function loadLanguage(name: string): Promise<void> {
  if (!grammars || !highlighter) return
  const { aliases, languages, prepareGrammars } = grammars
  name = aliases[name] ?? name
  const load = languages[name]
  if (!load) return
  let pending = loading.get(name)
  if (!pending) {
    const start = performance.now()
    pending = load()
      .then(async (mod) => {
        measureGrammarWork(start, `${name}: fetched`)
        await prepareGrammars(mod.default, highlighter!, name, () => fenceSamples.get(name) ?? [])
      })
      .catch((err) => console.warn(`Failed to load the "${name}" grammar:`, err))
      .finally(() => {
        settled.add(name)
        fenceSamples.delete(name)
      })
    loading.set(name, pending)
  }
  await pending
}

// Whether the highlighter has the grammar of `language` and it is ready (see prepareGrammars).
function highlights(language: string): boolean {
  if (!highlighter?.getLoadedLanguages().includes(language)) return false
  return !grammars?.readingAhead.size || !grammars.readingAhead.has(highlighter.getLanguage(language).name)
}

// Markup that may hold model output is cleaned of anything that runs, loads or steers the page.
const purifyConfig = {
  FORBID_TAGS: ['style', 'form', 'link', 'meta', 'base', 'iframe', 'frame', 'frameset', 'object', 'embed', 'input', 'button', 'textarea', 'select', 'option'],
  FORBID_ATTR: ['formaction', 'action', 'srcdoc', 'ping', 'target'],
  SANITIZE_DOM: true,
  SANITIZE_NAMED_PROPS: true,
  ALLOW_DATA_ATTR: false,
}

let hooked = false
export async function sanitizeHtml(html: string): Promise<string> {
  await loadLibraries()
  return sanitizeNow(html)
}

function sanitizeNow(html: string): string {
  const DOMPurify = purifier!
  if (!hooked) {
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) node.setAttribute('rel', 'noopener noreferrer')
    })
    // Set once: a config passed with each call is read again each time, building the sets of
    // allowed tags and attributes anew, which a streaming answer does several times a frame.
    DOMPurify.setConfig(purifyConfig)
    hooked = true
  }
  return DOMPurify.sanitize(html) as string
}

// The markup of a fence marked plain while its grammar loaded, as a render of its text gives it
// now: the page puts it in the place of the plain one, which leaves the rest as it is. A long
// fence is highlighted some lines a task, each going on from the grammar's state where the
// lines before it end. Like a render's, the markup is the highlighter's own (see highlight).
export async function highlightFence(code: string, language: string): Promise<string> {
  await whenReady()
  await loadLanguage(language)
  const name = language.trim().split(/\s+/)[0] || 'text'
  if (name === 'text' || !highlights(name)) return highlight(code, language)
  const lines = code.split('\n')
  const parts: string[] = []
  let state: GrammarState | undefined
  for (let at = 0; at < lines.length; at += linesPerCatchUp) {
    let part: ReturnType<typeof highlightPart>
    const start = performance.now()
    try {
      part = highlightPart(lines.slice(at, at + linesPerCatchUp).join('\n'), name, state)
    } catch {
      part = { head: '', inner: '' }
    }
    // Without a state to go on from, the whole fence at once, as a render does it.
    if (!part.state && at + linesPerCatchUp < lines.length) return highlight(code, language)
    measureGrammarWork(start, `fence ${name} ${at}`)
    parts.push(part.inner)
    state = part.state
    if (at + linesPerCatchUp < lines.length) await new Promise((resume) => setTimeout(resume, 0))
  }
  return codeBlockHead(name) + parts.join('\n') + codeBlockTail
}

// With html false, raw HTML in the text is shown as text, never taken as markup.
export async function renderMarkdown(text: string, { html = true }: { html?: boolean } = {}): Promise<string> {
  await whenReady()
  const it = renderer(html)
  const tokens = it.parse(text ?? '', {})
  const names = fenceLanguages(tokens)
  noteSamples(tokens, names)
  await Promise.all(names.map(loadLanguage))
  await loadLibraries()
  return sanitizeRender(() => it.renderer.render(tokens, it.options, {}))
}

type Tokens = ReturnType<MarkdownIt['parse']>
type Env = Parameters<MarkdownIt['parse']>[1]

function fenceLanguages(tokens: Tokens): string[] {
  const wanted = new Set<string>()
  for (const t of tokens) {
    if (t.type !== 'fence') continue
    const name = t.info.trim().split(/\s+/)[0]
    if (name) wanted.add(name)
  }
  return [...wanted]
}

function settledLanguage(name: string): boolean {
  return settled.has(grammars?.aliases[name] ?? name)
}

// A language the page highlights once its grammar is there.
function knownLanguage(name: string): boolean {
  return !!grammars?.languages[grammars.aliases[name] ?? name]
}

function missingLanguages(names: string[]): string[] {
  if (!grammars) return []
  const { aliases, languages } = grammars
  return names.filter((name) => languages[aliases[name] ?? name] && !highlights(name))
}

// Raw markup may open in one block and close in another: only the whole text sanitises right.
function holdsMarkup(tokens: Tokens): boolean {
  return tokens.some((t) => t.type === 'html_block' || (t.type === 'inline' && !!t.children?.some((c) => c.type === 'html_inline')))
}

// Where the lines of a text start, counted as markdown-it counts them.
class LineStarts {
  private readonly breaks = /\r\n?|\n/g
  private readonly starts = [0]
  constructor(private readonly text: string) {}
  at(line: number): number {
    while (this.starts.length <= line) {
      const m = this.breaks.exec(this.text)
      if (!m) return this.text.length
      this.starts.push(m.index + m[0].length)
    }
    return this.starts[line]
  }
}

// Each update leaves a measure on the page's timeline ("tolvar-markdown"); old ones are cleared
// now and then so a long session does not pile them up.
let measures = 0
function measure(start: number, duration: number, chars: number, final: boolean): void {
  try {
    if (++measures % 1000 === 0) performance.clearMeasures('tolvar-markdown')
    performance.measure('tolvar-markdown', { start, duration, detail: { chars, final } })
  } catch {
    // A timeline without user measures shows none.
  }
}

// The open block's markup as `open + lines + close`, where `lines` are the finished lines of a
// fence streaming in: a later update whose lines only grow adds to those already shown.
// With `grew`, `lines` are `grew.from + grew.added`: a page that shows `grew.from` adds only the
// rest, without reading the whole of either (a long fence's markup is large).
export type OpenFence = { open: string; lines: string; close: string; grew?: Grew }

export type MarkdownUpdate =
  // Blocks that are done (each sanitised on its own), to follow those of earlier updates, and
  // the open block at the end, which replaces the previous one; with restart, nothing before.
  // `closed` is the first of `done` split so, when it is the fence the last update left open.
  | { kind: 'blocks'; restart: boolean; done: string[]; tail: string; fence?: OpenFence; closed?: OpenFence }
  // The whole text's markup, which replaces everything shown.
  | { kind: 'whole'; html: string }

// Markdown of a text that grows at its end, such as an answer streaming in. A top-level block
// followed by another can no longer change, so it is rendered once; each update renders only
// the blocks that ended since the last one and the open block at the end. Joined, the blocks
// are the markup of the whole text; where that is not sure (raw markup, reference links) the
// final update renders the whole text instead.
export class MarkdownStream {
  private done = 0
  private prefix = ''
  private crossing = false
  private restart = true
  // While the text comes in through append: the text after `done`, its end not trimmed yet, as
  // the pieces it came in. Kept whole, it would be a new copy at every render that lives on
  // until the next one, and so outlives the young generation.
  private open: string[] | undefined
  // Languages of finished blocks shown plain, their grammars not there yet.
  private plain = new Set<string>()
  // The grammars the last update showed fences plain for, until they are there.
  pending: Promise<void> | undefined
  // Whether the fence at the end has lines shown plain still, to be highlighted at the next update.
  behind = false
  // Milliseconds of the last update's own work, waits for libraries and grammars left out.
  busy = 0

  constructor(private readonly html = true) {}

  reset(): void {
    this.done = 0
    this.prefix = ''
    this.crossing = false
    this.restart = true
    this.open = undefined
    this.plain.clear()
  }

  // The final update renders all again if finished blocks were shown plain and not shown again
  // highlighted since (see shownAgain), once their grammars are there.
  private async plainLeft(final: boolean): Promise<boolean> {
    if (!final || !this.plain.size) return false
    await Promise.all([...this.plain].map(loadLanguage))
    return true
  }

  // Whether finished blocks were shown plain and not shown again since.
  hasPlain(): boolean {
    return this.plain.size > 0
  }

  // The page has shown every block marked plain again, highlighted (see highlightFence).
  shownAgain(): void {
    this.plain.clear()
  }

  // One update at a time: the next waits for this one.
  async update(text: string, final: boolean): Promise<MarkdownUpdate> {
    await whenReady()
    if (!text.startsWith(this.prefix) || (await this.plainLeft(final))) this.reset()
    this.open = undefined
    return await this.render(text.slice(this.done), final, text)
  }

  // An update of a text handed over as what was added to it since the last append, taken as
  // the text so far trimmed at both ends, so that no update reads all of it. Never final: the
  // final update (through update) gets the whole text, trimmed, of which this is the start.
  async append(added: string): Promise<MarkdownUpdate> {
    await whenReady()
    if (this.open === undefined) {
      this.reset()
      this.open = []
    }
    const piece = this.done || this.open.length ? added : added.trimStart()
    if (piece) this.open.push(piece)
    const open = this.open.join('')
    return await this.render(open.trimEnd(), false, undefined, open)
  }

  // Renders `tail`, the text after the blocks done; `text`, the whole text, only for update;
  // `open`, the untrimmed text after the blocks done, only for append.
  private async render(tail: string, final: boolean, text?: string, open?: string): Promise<MarkdownUpdate> {
    const it = renderer(this.html)
    let start = performance.now()
    this.behind = false
    const env: Env = {}
    const tokens = it.parse(tail, env)
    let busy = performance.now() - start
    // A text still coming in does not wait for a grammar: its fences show plain until it is there.
    const missing = missingLanguages(fenceLanguages(tokens)).filter((name) => !settledLanguage(name))
    noteSamples(tokens, missing)
    if (missing.length && final) await Promise.all(missing.map(loadLanguage))
    this.pending = missing.length && !final ? Promise.all(missing.map(loadLanguage)).then(() => {}) : undefined
    start = performance.now()

    const starts: number[] = []
    tokens.forEach((t, i) => t.level === 0 && t.nesting !== -1 && starts.push(i))
    const lines = new LineStarts(tail)
    const done: string[] = []
    let closed: OpenFence | undefined
    for (let k = 0; k + 1 < starts.length; k++) {
      const block = tokens.slice(starts[k], starts[k + 1])
      if (holdsMarkup(block)) this.crossing = true
      if (!final) for (const name of fenceLanguages(block)) if (missing.includes(name)) this.plain.add(name)
      if (k === 0 && block[0].type === 'fence' && openFence) {
        // The fence left open by the last update has closed: its lines were sanitised already.
        closedBehind = undefined
        finalRender = final
        try {
          done.push(renderMarked(() => it.renderer.render(block, it.options, env)))
        } finally {
          finalRender = false
        }
        closed = openParts
        openParts = undefined
        if (closedBehind) {
          // Shown plain: put in again highlighted by the page, as one whose grammar loaded.
          this.plain.add(closedBehind)
          closedBehind = undefined
          this.pending ??= Promise.resolve()
        }
      } else {
        done.push(sanitizeRender(() => it.renderer.render(block, it.options, env)))
      }
    }
    let tailHtml = ''
    let tailMarkup = false
    if (starts.length) {
      const last = starts[starts.length - 1]
      const advance = lines.at(tokens[last].map![0])
      this.done += advance
      if (text !== undefined) {
        this.prefix = text.slice(0, this.done)
      } else if (advance) {
        // Put together from the parts let go, so that a later update can check the text it is
        // given against it; read only then.
        this.prefix += ownCopy(tail.slice(0, advance))
        const left = ownCopy(open!.slice(advance))
        this.open = left ? [left] : []
      }
      const block = tokens.slice(last)
      tailMarkup = holdsMarkup(block)
      keepHighlights = final
      behind = false
      try {
        tailHtml = renderMarked(() => it.renderer.render(block, it.options, env))
      } finally {
        keepHighlights = true
      }
      this.behind = behind
    }
    // A definition may sit in any block and serve links in any other.
    if (env.references && Object.keys(env.references).length) this.crossing = true

    let out: MarkdownUpdate
    if (final && text !== undefined && (this.crossing || tailMarkup)) {
      out = { kind: 'whole', html: sanitizeRender(() => it.renderer.render(it.parse(text, {}), it.options, {})) }
      this.reset()
    } else {
      out = { kind: 'blocks', restart: this.restart, done, tail: tailHtml, ...(closed ? { closed } : {}), ...(openParts ? { fence: openParts } : {}) }
      openParts = undefined
      this.restart = false
    }
    const end = performance.now()
    busy += end - start
    this.busy = busy
    measure(end - busy, busy, tail.length, final)
    return out
  }
}
