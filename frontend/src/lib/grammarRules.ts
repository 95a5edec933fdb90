// A grammar's rules set up a step at a time. The grammar engine sets up every rule its first
// rule reaches, in one call, as it reads its first line: for C++ some twelve thousand, 100 ms
// and more in one task. Here the same rules are set up in the same order, each with the ids,
// patterns and includes the engine would give it, in steps between the page's other tasks; the
// engine then finds them there and goes on as if it had set them up itself.
// This walks the engine's own rule objects: when they are not as expected, nothing is done
// here and the engine sets its rules up itself.
import { Registry } from 'shiki/textmate'

type Desc = Record<string, any> & { id?: number }
type Repository = Record<string, Desc>
type RuleClass = new (...args: any[]) => object

// The engine's grammar, as far as the set-up reads and writes it.
type Grammar = {
  _rootId: number
  _lastRuleId: number
  _ruleId2desc: (object | null | undefined)[]
  _grammar: { repository: Repository }
  getExternalGrammar(scopeName: string, repository: Repository): { repository: Repository } | undefined
  getInjections(): unknown
}

type Classes = { match: RuleClass; includeOnly: RuleClass; beginEnd: RuleClass; beginWhile: RuleClass; capture: RuleClass }

// The engine's rule classes, taken from a grammar of one rule of each kind that it sets up itself.
let classes: Classes | null | undefined
function ruleClasses(): Classes | null {
  if (classes !== undefined) return classes
  classes = null
  try {
    const scanner = { findNextMatchSync: () => null, dispose() {} }
    const registry = new Registry({
      onigLib: { createOnigScanner: () => scanner, createOnigString: (content: string) => ({ content, dispose() {} }) },
      loadGrammar: () => null,
    } as unknown as ConstructorParameters<typeof Registry>[0])
    const probe = {
      scopeName: 'source.tolvar-rule-kinds',
      patterns: [{ match: '(a)', captures: { 1: { name: 'a' } } }, { begin: 'b', end: 'c' }, { begin: 'd', while: 'e' }],
      repository: {},
    }
    const grammar = registry.addGrammar(probe as never) as unknown as Grammar & { tokenizeLine(line: string, state: null): unknown }
    grammar.tokenizeLine('', null)
    const found: Partial<Classes> = {}
    for (const rule of grammar._ruleId2desc) {
      if (!rule) continue
      const kind = '_match' in rule ? 'match' : '_while' in rule ? 'beginWhile' : '_end' in rule ? 'beginEnd' : 'retokenizeCapturedWithRuleId' in rule ? 'capture' : 'patterns' in rule ? 'includeOnly' : undefined
      if (kind) found[kind] = rule.constructor as RuleClass
    }
    if (found.match && found.includeOnly && found.beginEnd && found.beginWhile && found.capture) classes = found as Classes
  } catch {
    classes = null
  }
  return classes
}

function usable(grammar: unknown): grammar is Grammar {
  const g = grammar as Partial<Grammar> | null
  return (
    !!g &&
    typeof g._rootId === 'number' &&
    typeof g._lastRuleId === 'number' &&
    Array.isArray(g._ruleId2desc) &&
    !!g._grammar?.repository?.$self &&
    typeof g.getExternalGrammar === 'function' &&
    typeof g.getInjections === 'function'
  )
}

// Sets up the rules of `grammar` (one a highlighter has, not yet read) as the engine would as it
// reads its first line, pausing with `pause()` whenever `due()` says a step is over. Tells
// whether it did; if not, or if it fails half-way, the grammar is left as it was.
export async function setUpRules(grammar: unknown, due: () => boolean, pause: () => Promise<void>): Promise<boolean> {
  const kinds = ruleClasses()
  if (!kinds || !usable(grammar) || grammar._rootId !== -1 || grammar._lastRuleId !== 0) return false
  const g = grammar
  const given: Desc[] = []
  const rules = g._ruleId2desc

  // Each of these is the engine's own step of the same name, written as a generator that stops
  // whenever a step is over; the order of everything it sets up is the engine's.
  function* ruleId(desc: Desc, repository: Repository): Generator<void, number> {
    if (desc.id) return desc.id
    if (due()) yield
    const id = ++g._lastRuleId
    desc.id = id
    given.push(desc)
    let rule: object
    if (desc.match) {
      rule = new kinds!.match(desc.$vscodeTextmateLocation, id, desc.name, desc.match, yield* captures(desc.captures, repository))
    } else if (typeof desc.begin === 'undefined') {
      if (desc.repository) {
        const merged: Repository = {}
        for (const key in repository) merged[key] = repository[key]
        for (const key in desc.repository) merged[key] = desc.repository[key]
        repository = merged
      }
      let patterns = desc.patterns
      if (typeof patterns === 'undefined' && desc.include) patterns = [{ include: desc.include }]
      rule = new kinds!.includeOnly(desc.$vscodeTextmateLocation, id, desc.name, desc.contentName, yield* compilePatterns(patterns, repository))
    } else if (desc.while) {
      const beginCaptures = yield* captures(desc.beginCaptures || desc.captures, repository)
      const whileCaptures = yield* captures(desc.whileCaptures || desc.captures, repository)
      const patterns = yield* compilePatterns(desc.patterns, repository)
      rule = new kinds!.beginWhile(desc.$vscodeTextmateLocation, id, desc.name, desc.contentName, desc.begin, beginCaptures, desc.while, whileCaptures, patterns)
    } else {
      const beginCaptures = yield* captures(desc.beginCaptures || desc.captures, repository)
      const endCaptures = yield* captures(desc.endCaptures || desc.captures, repository)
      const patterns = yield* compilePatterns(desc.patterns, repository)
      rule = new kinds!.beginEnd(desc.$vscodeTextmateLocation, id, desc.name, desc.contentName, desc.begin, beginCaptures, desc.end, endCaptures, desc.applyEndPatternLast, patterns)
    }
    rules[id] = rule
    return id
  }

  function* captures(list: Repository | undefined, repository: Repository): Generator<void, (object | null)[]> {
    const out: (object | null)[] = []
    if (!list) return out
    let most = 0
    for (const key in list) {
      if (key === '$vscodeTextmateLocation') continue
      const n = parseInt(key, 10)
      if (n > most) most = n
    }
    for (let i = 0; i <= most; i++) out[i] = null
    for (const key in list) {
      if (key === '$vscodeTextmateLocation') continue
      const capture = list[key]
      const retokenize = capture.patterns ? yield* ruleId(capture, repository) : 0
      const id = ++g._lastRuleId
      const rule = new kinds!.capture(capture.$vscodeTextmateLocation, id, capture.name, capture.contentName, retokenize)
      rules[id] = rule
      out[parseInt(key, 10)] = rule
    }
    return out
  }

  function* compilePatterns(patterns: Desc[] | undefined, repository: Repository): Generator<void, { patterns: number[]; hasMissingPatterns: boolean }> {
    const out: number[] = []
    for (const pattern of patterns ?? []) {
      let id = -1
      if (pattern.include) {
        const include = pattern.include as string
        const sharp = include.indexOf('#')
        if (include === '$base' || include === '$self') {
          id = yield* ruleId(repository[include], repository)
        } else if (sharp === 0) {
          const local = repository[include.slice(1)]
          if (local) id = yield* ruleId(local, repository)
        } else {
          const scopeName = sharp < 0 ? include : include.slice(0, sharp)
          const ruleName = sharp < 0 ? '' : include.slice(sharp + 1)
          const external = g.getExternalGrammar(scopeName, repository)
          if (external) {
            if (!ruleName) id = yield* ruleId(external.repository.$self, external.repository)
            else {
              const rule = external.repository[ruleName]
              if (rule) id = yield* ruleId(rule, external.repository)
            }
          }
        }
      } else {
        id = yield* ruleId(pattern, repository)
      }
      if (id === -1) continue
      // A rule that includes only what is missing is left out, as the engine leaves it out.
      const rule = rules[id]
      const nests = rule instanceof kinds!.includeOnly || rule instanceof kinds!.beginEnd || rule instanceof kinds!.beginWhile
      const nested = rule as { hasMissingPatterns?: boolean; patterns?: number[] }
      if (nests && nested.hasMissingPatterns && nested.patterns?.length === 0) continue
      out.push(id)
    }
    return { patterns: out, hasMissingPatterns: (patterns ? patterns.length : 0) !== out.length }
  }

  try {
    const walk = ruleId(g._grammar.repository.$self, g._grammar.repository)
    let next = walk.next()
    while (!next.done) {
      await pause()
      next = walk.next()
    }
    g._rootId = next.value
    g.getInjections()
    return true
  } catch {
    // Left for the engine to set up from the start.
    for (const desc of given) delete desc.id
    g._rootId = -1
    g._lastRuleId = 0
    g._ruleId2desc.length = 1
    return false
  }
}
