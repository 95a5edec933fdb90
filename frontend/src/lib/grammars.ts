// The highlighting grammars. Each is fetched the first time a fence names it, and its rules are
// made ready before the highlighter is given it: the JavaScript engine turns each rule's pattern
// into a RegExp and the page's engine compiles it the first time it runs, which for a large
// grammar (C++: over a thousand patterns) took seconds in one task as the first fence came.
// Here the patterns are turned in a worker and compiled a few at a time between the page's
// other tasks, into the cache the engine reads them from: the engine then finds each one
// built, and highlights exactly as it would have.
import type { LanguageRegistration, RegexEngine } from 'shiki/core'
import { createJavaScriptRegexEngine } from 'shiki/engine/javascript'
import { build, convert, type Converted } from './grammarRegex'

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
export const engine: RegexEngine = createJavaScriptRegexEngine({ cache })

const ruleKeys = new Set(['match', 'begin', 'end', 'while'])
const backReference = /\\(\d+)/

// Every pattern the grammars' rules may hand the engine, as the rules hand them over: "\z"
// spelled out, and a pattern with "\A" or "\G" in each of the four forms a rule asks for
// depending on where the line's scan stands. An end that refers back to its begin is only
// known line by line, and is left to the engine.
export function grammarSources(grammars: LanguageRegistration[]): string[] {
  const out = new Set<string>()
  const walk = (node: unknown): void => {
    if (Array.isArray(node)) return node.forEach(walk)
    if (!node || typeof node !== 'object') return
    for (const [key, value] of Object.entries(node)) {
      if (typeof value !== 'string') walk(value)
      else if (ruleKeys.has(key) && !((key === 'end' || key === 'while') && backReference.test(value))) {
        for (const source of anchorForms(value)) out.add(source)
      }
    }
  }
  walk(grammars)
  return [...out]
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
const pause = () => new Promise<void>((resume) => setTimeout(resume, 0))
// Run once at compile time, as a line of code would run them.
const sampleLine = '  if (a.b(c, "d") > 1) { return x[0]; } // e'

// Builds each pattern of `grammars` into the engine's cache, compiled, between other tasks.
export async function prepareGrammars(grammars: LanguageRegistration[]): Promise<void> {
  const sources = grammarSources(grammars).filter((s) => !cache.has(s))
  const converted = await convertAway(sources)
  let stepEnd = performance.now() + stepMs
  for (let i = 0; i < sources.length; i++) {
    const source = sources[i]
    if (cache.has(source)) continue
    const regex = build(converted?.[i] ?? convert(source))
    cache.set(source, regex)
    if (regex instanceof RegExp) {
      // The engine reads a pattern's prefilter when it builds a scanner of it; the page's
      // engine compiles a RegExp as it first runs and again, for speed, as it runs again.
      try {
        engine.createScanner([source])
        for (let k = 0; k < 2; k++) {
          regex.lastIndex = 0
          regex.exec(sampleLine)
        }
      } catch {
        // The engine reports it when a rule uses it.
      }
      regex.lastIndex = 0
    }
    if (performance.now() >= stepEnd) {
      await pause()
      stepEnd = performance.now() + stepMs
    }
  }
}
