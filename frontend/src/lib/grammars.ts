// The highlighting grammars. Each is fetched the first time a fence names it, and made ready
// before the highlighter uses it: the JavaScript engine turns each rule's pattern into a
// RegExp and the page's engine compiles it the first time it runs, which for a large grammar
// (C++: some six hundred patterns) took seconds in one task as the first fence came.
// Here every pattern is turned in a worker and built as a RegExp compiled only as it first
// runs: a grammar's patterns that no code meets are never compiled. Before the highlighter
// uses the grammar, its rules are set up some at a time (grammarRules.ts) and the code that
// asked for it is read through it a line at a time between the page's other tasks, and the
// patterns of each rule it meets are compiled a few at a time, a long one over steps of its
// own: the highlighter then finds them ready, in the cache the engine reads them from, and
// highlights exactly as it would have.
import type { HighlighterCore, LanguageRegistration, RegexEngine } from 'shiki/core'
import { createJavaScriptRegexEngine } from 'shiki/engine/javascript'
import { convert, lazyBuild, type Converted } from './grammarRegex'
import { measureGrammarWork } from './grammarMeasure'
import { setUpRules } from './grammarRules'

type LanguageModule = { default: LanguageRegistration[] }

// The languages the page highlights.
export const languages: Record<string, () => Promise<LanguageModule>> = {
  javascript: () => import('shiki/dist/langs/javascript.mjs'),
  typescript: () => import('shiki/dist/langs/typescript.mjs'),
  jsx: () => import('shiki/dist/langs/jsx.mjs'),
  tsx: () => import('shiki/dist/langs/tsx.mjs'),
  html: () => import('shiki/dist/langs/html.mjs'),
  css: () => import('shiki/dist/langs/css.mjs'),
  python: () => import('shiki/dist/langs/python.mjs'),
  java: () => import('shiki/dist/langs/java.mjs'),
  rust: () => import('shiki/dist/langs/rust.mjs'),
  go: () => import('shiki/dist/langs/go.mjs'),
  ruby: () => import('shiki/dist/langs/ruby.mjs'),
  php: () => import('shiki/dist/langs/php.mjs'),
  c: () => import('shiki/dist/langs/c.mjs'),
  cpp: () => import('shiki/dist/langs/cpp.mjs'),
  csharp: () => import('shiki/dist/langs/csharp.mjs'),
  sql: () => import('shiki/dist/langs/sql.mjs'),
  bash: () => import('shiki/dist/langs/bash.mjs'),
  shell: () => import('shiki/dist/langs/shell.mjs'),
  json: () => import('shiki/dist/langs/json.mjs'),
  yaml: () => import('shiki/dist/langs/yaml.mjs'),
  markdown: () => import('shiki/dist/langs/markdown.mjs'),
}

// Short names fences use for the languages above; each grammar declares them, so once it is
// loaded the highlighter knows them too.
export const aliases: Record<string, string> = {
  js: 'javascript',
  cjs: 'javascript',
  mjs: 'javascript',
  ts: 'typescript',
  cts: 'typescript',
  mts: 'typescript',
  py: 'python',
  sh: 'bash',
  zsh: 'bash',
  shellscript: 'bash',
  yml: 'yaml',
  md: 'markdown',
  rs: 'rust',
  rb: 'ruby',
  cs: 'csharp',
  'c#': 'csharp',
  'c++': 'cpp',
}

// The engine's own cache, keyed by the pattern as the grammar's rules hand it over.
const cache = new Map<string, RegExp | Error>()
// The patterns the worker turned, until a rule hands them to the engine.
const turned = new Map<string, Converted>()
// Patterns compiled ahead of the highlighter, and those a grammar's rules handed the engine as
// it was read ahead, to be compiled.
const compiled = new Set<string>()
const handed = new Set<string>()
let reading = 0
// How many patterns have been built (with those that could not be turned), and how many were
// compiled ahead of the highlighter; whether a pattern was.
export function patternCounts(): { built: number; compiled: number } {
  return { built: cache.size, compiled: compiled.size }
}
export function compiledAhead(source: string): boolean {
  return compiled.has(source)
}

// A pattern is built from what the worker turned (or turned here, if it has not yet) when a
// rule first hands it over or ahead of that (see prepareGrammars), and compiled only as it
// first runs (see lazyBuild).
function buildPattern(source: string): RegExp {
  const converted = turned.get(source) ?? convert(source)
  turned.delete(source)
  const regex = lazyBuild(converted)
  if (regex instanceof Error) throw regex
  return regex
}

const base = createJavaScriptRegexEngine({ cache, regexConstructor: buildPattern })
// As a line is read ahead (see prepareGrammars), a scanner that holds patterns not yet compiled
// finds nothing and notes them: its first run would compile them all in that one task, for a
// long pattern 40 ms and more each. The line is read again once they are compiled, a step at a
// time.
let readingLine = false
let missed = false
export const engine: RegexEngine = {
  createScanner(patterns) {
    const scanner = base.createScanner(patterns)
    if (!reading) return scanner
    const fresh = patterns.filter((p): p is string => typeof p === 'string' && !compiled.has(p))
    for (const p of fresh) handed.add(p)
    if (!fresh.length) return scanner
    return {
      findNextMatchSync(string, start, options) {
        if (readingLine && fresh.some((p) => !compiled.has(p))) {
          for (const p of fresh) if (!compiled.has(p)) handed.add(p)
          missed = true
          return null
        }
        return scanner.findNextMatchSync(string, start, options)
      },
      dispose: () => scanner.dispose?.(),
    }
  },
  createString: (s) => base.createString(s),
}

const ruleKeys = new Set(['match', 'begin', 'end', 'while'])
const backReference = /\\(\d+)/

// Every pattern the grammars' rules may hand the engine, as the rules hand them over: "\z"
// spelled out, and a pattern with "\A" or "\G" in each of the four forms a rule asks for
// depending on where the line's scan stands. An end that refers back to its begin is only
// known line by line, and is left to the engine.
export function grammarSources(grammars: LanguageRegistration[]): string[] {
  const walk = sourceWalk(grammars)
  while (!walk.step(Infinity));
  return walk.sources()
}

// The same, a step at a time: each step walks on until `until` (performance.now()) and tells
// whether the walk is done (for a large grammar it takes some 100 ms).
function sourceWalk(grammars: LanguageRegistration[]): { step: (until: number) => boolean; sources: () => string[] } {
  const out = new Set<string>()
  // The nodes being walked, each with the place of the next of its entries.
  const stack: [entries: [string, unknown][], at: number][] = [[Object.entries(grammars), 0]]
  const step = (until: number): boolean => {
    for (let n = 0; stack.length; n++) {
      if ((n & 63) === 0 && n && performance.now() >= until) return false
      const top = stack[stack.length - 1]
      if (top[1] >= top[0].length) {
        stack.pop()
        continue
      }
      const [key, value] = top[0][top[1]++]
      if (typeof value === 'string') {
        if (ruleKeys.has(key) && !((key === 'end' || key === 'while') && backReference.test(value))) {
          for (const source of anchorForms(value)) out.add(source)
        }
      } else if (value && typeof value === 'object') {
        stack.push([Object.entries(value), 0])
      }
    }
    return true
  }
  return { step, sources: () => [...out] }
}

function anchorForms(pattern: string): string[] {
  let source = ''
  let anchored = false
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i]
    if (c !== '\\' || i + 1 >= pattern.length) {
      source += c
      continue
    }
    const next = pattern[++i]
    if (next === 'z') {
      source += '$(?!\\n)(?<!\\n)'
      continue
    }
    if (next === 'A' || next === 'G') anchored = true
    source += c + next
  }
  if (!anchored) return [source]
  const forms: string[] = []
  for (const [a, g] of [[false, false], [false, true], [true, false], [true, true]]) {
    let form = ''
    for (let i = 0; i < source.length; i++) {
      if (source[i] !== '\\' || i + 1 >= source.length) {
        form += source[i]
        continue
      }
      const next = source[++i]
      form += '\\' + (next === 'A' ? (a ? 'A' : '\uFFFF') : next === 'G' ? (g ? 'G' : '\uFFFF') : next)
    }
    forms.push(form)
  }
  return forms
}

// The worker that turns patterns, started for a grammar and let go once none is waiting; none
// when the page cannot start one (then the patterns are turned here, one a step).
let worker: Worker | undefined
let workerFailed = false
let nextId = 0
const waiting = new Map<number, { sources: string[]; done: (converted: Converted[] | undefined) => void }>()

function stopWorker(): void {
  worker?.terminate()
  worker = undefined
}

function startWorker(): Worker | undefined {
  if (worker || workerFailed || typeof Worker === 'undefined') return worker
  try {
    worker = new Worker(new URL('./grammarWorker.ts', import.meta.url), { type: 'module' })
  } catch {
    workerFailed = true
    return undefined
  }
  worker.onmessage = (event: MessageEvent<{ id: number; converted: Converted[] }>) => {
    const { id, converted } = event.data
    waiting.get(id)?.done(converted)
    waiting.delete(id)
    if (!waiting.size) stopWorker()
  }
  // A worker that does not start or breaks leaves its patterns to be turned here.
  worker.onerror = (event) => {
    event.preventDefault?.()
    workerFailed = true
    stopWorker()
    for (const { done } of waiting.values()) done(undefined)
    waiting.clear()
  }
  return worker
}

function convertAway(sources: string[]): Promise<Converted[] | undefined> {
  const w = startWorker()
  if (!w || !sources.length) return Promise.resolve(undefined)
  const id = ++nextId
  return new Promise((done) => {
    waiting.set(id, { sources, done })
    w.postMessage({ id, sources })
  })
}

// Work on the page's thread goes in steps of about this long, each a task of its own.
const stepMs = 8
// Grammars made ready at once take turns, a step each: with each of them taking a step of its
// own in every turn of the page's tasks, the page waited for all those steps at a time.
let turns = Promise.resolve()
const pause = (): Promise<void> => (turns = turns.then(() => new Promise<void>((resume) => setTimeout(resume, 0))))
// Run at compile time, as a line of code would run them.
const sampleLine = '  if (a.b(c, "d") > 1) { return x[0]; } // e'
// The code read ahead: so many lines at most, each cut to so many characters.
const readLines = 400
const readLineLength = 1000

// Compiles a pattern as a scanner of the engine runs it: the engine reads the pattern's
// prefilter when it builds a scanner of it, and runs a pattern compiled lazily through a RegExp
// of its own, made the first time it runs; the page's engine compiles a RegExp as it first runs
// and again, for speed, as it runs again.
function compile(source: string): void {
  compiled.add(source)
  warm.delete(source)
  try {
    const scanner = base.createScanner([source])
    scanner.findNextMatchSync(sampleLine, 0, 0)
    scanner.findNextMatchSync(sampleLine, 0, 0)
  } catch {
    // The engine reports it when a rule uses it.
  }
}

// A long pattern is compiled in three steps: the page's engine reads it as its RegExp is made,
// compiles it as it first runs (each some 40 ms for the longest), and keeps what it compiled
// for any RegExp of the same pattern and flags while one lives: the RegExps the highlighter's
// engine makes of it later find it there. The one made ahead is kept until then.
const longPattern = 1000
const warm = new Map<string, RegExp>()
function warmUp(source: string): 'made' | 'ran' | undefined {
  const made = warm.get(source)
  if (made) {
    made.lastIndex = 0
    try {
      made.exec(sampleLine)
    } catch {
      // The engine reports it when a rule uses it.
    }
    return 'ran'
  }
  const regex = cache.get(source)
  if (!(regex instanceof RegExp) || regex.source.length < longPattern) return undefined
  try {
    warm.set(source, new RegExp(regex.source, regex.flags))
    return 'made'
  } catch {
    return undefined
  }
}

// The grammars being read ahead (see prepareGrammars), by their own names: the highlighter
// has them, but the page waits for them to be ready.
export const readingAhead = new Set<string>()

// Makes `grammars` ready for the highlighter, between the page's other tasks: their patterns
// are turned in the worker, then `highlighter` is given them and the code of `samples()` (the
// fences that asked for `name`, read again at each step: they may grow) is read through its
// grammar a line at a time, each rule's patterns compiled as the reading first meets the rule.
// The grammar's name is in readingAhead meanwhile.
export async function prepareGrammars(grammars: LanguageRegistration[], highlighter: HighlighterCore, name?: string, samples?: () => string[]): Promise<void> {
  let stepStart = performance.now()
  // What each step did, for its measure: [lines read, patterns compiled, the longest of either].
  let did = [0, 0, 0]
  const timed = <T>(run: () => T, kind: 0 | 1): T => {
    const start = performance.now()
    const out = run()
    did[kind]++
    did[2] = Math.max(did[2], performance.now() - start)
    return out
  }
  const note = () => {
    measureGrammarWork(stepStart, `${name}: ${did[0]} lines read, ${did[1]} patterns compiled, longest ${Math.round(did[2])} ms`)
    did = [0, 0, 0]
  }
  const step = async () => {
    note()
    await pause()
    stepStart = performance.now()
  }
  const over = () => performance.now() - stepStart >= stepMs
  // The patterns handed over since the last step, compiled a few a step, a long one in steps
  // of its own (see warmUp).
  const compileHanded = async () => {
    while (handed.size) {
      for (const source of handed) {
        handed.delete(source)
        if (compiled.has(source)) continue
        if (timed(() => warmUp(source), 1) === 'made') {
          if (over()) await step()
          if (compiled.has(source)) continue
          timed(() => warmUp(source), 1)
          if (over()) await step()
          if (compiled.has(source)) continue
        }
        timed(() => compile(source), 1)
        if (over()) break
      }
      if (over()) await step()
    }
  }
  // The patterns, found some a step, turned in the worker.
  const walk = sourceWalk(grammars)
  while (!walk.step(stepStart + stepMs)) await step()
  const sources = walk.sources().filter((s) => !cache.has(s) && !turned.has(s))
  note()
  const converted = await convertAway(sources)
  stepStart = performance.now()
  if (converted) sources.forEach((s, i) => !cache.has(s) && turned.set(s, converted[i]))
  // Each pattern built, uncompiled, and its prefilter read, some a step: a rule's scanner then
  // finds them ready as it is made (for the first rule of a large grammar, a hundred of them).
  for (const source of sources) {
    if (!cache.has(source)) {
      try {
        base.createScanner([source])
      } catch {
        // The engine reports it when a rule uses it.
      }
    }
    if (performance.now() - stepStart >= stepMs) await step()
  }
  const own = name ? grammars.find((g) => g.name === name || g.aliases?.includes(name))?.name : undefined
  if (!own) return await highlighter.loadLanguage(grammars)
  readingAhead.add(own)
  reading++
  try {
    await highlighter.loadLanguage(grammars)
    await step()
    const grammar = highlighter.getLanguage(own)
    // Its rules, which the first line would set up all at once.
    await setUpRules(grammar, over, step)
    // A line read ahead, or undefined if it met patterns not compiled yet.
    const readLine = (line: string, state: Parameters<typeof grammar.tokenizeLine2>[1], limit: number) => {
      readingLine = true
      missed = false
      try {
        const read = grammar.tokenizeLine2(line, state, limit)
        return missed ? undefined : read
      } finally {
        readingLine = false
      }
    }
    // An empty line meets the grammar's first rule, whose patterns every line runs.
    while (!timed(() => readLine('', null, 0), 0)) await compileHanded()
    await compileHanded()
    let lines = 0
    for (let fence = 0; lines < readLines; fence++) {
      let code = samples?.()[fence]
      if (code === undefined) break
      let state: Parameters<typeof grammar.tokenizeLine2>[1] = null
      let at = 0
      let limit = stepMs
      while (at <= code.length && lines < readLines) {
        const end = code.indexOf('\n', at)
        const line = code.slice(at, end < 0 ? code.length : end).slice(0, readLineLength)
        // A line read for longer than a step is read again once the patterns it met are
        // compiled, or, if it met none, given twice as long (in the end as long as it takes).
        const read = timed(() => readLine(line, state, limit), 0)
        if (!read) {
          await compileHanded()
          continue
        }
        if (read.stoppedEarly) {
          if (handed.size) await compileHanded()
          else limit = limit >= 8 * stepMs ? 0 : 2 * limit
          await step()
          continue
        }
        limit = stepMs
        state = read.ruleStack
        lines++
        await compileHanded()
        if (over()) await step()
        if (end < 0) break
        at = end + 1
        // The fence may have grown meanwhile.
        code = samples?.()[fence] ?? code
      }
    }
  } finally {
    if (!--reading) handed.clear()
    readingAhead.delete(own)
    note()
  }
}
