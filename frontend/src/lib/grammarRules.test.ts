// A grammar's rules set up in steps: the same rules, ids, patterns and includes as the engine
// sets up itself as it reads a first line, for every grammar the page highlights; and in
// prepareGrammars no task sets up more than a share of them.
import { describe, expect, it } from 'vitest'
import { createHighlighterCore, type HighlighterCore } from 'shiki/core'
import { createJavaScriptRegexEngine } from 'shiki/engine/javascript'
import theme from 'shiki/dist/themes/github-dark.mjs'
import { EmulatedRegExp } from 'oniguruma-to-es'
import { engine, languages, prepareGrammars } from './grammars'
import { setUpRules } from './grammarRules'

type Grammar = { _rootId: number; _lastRuleId: number; _ruleId2desc: object[]; _grammar: object; _includedGrammars: object; getInjections(): object[] }

async function loaded(language: string): Promise<{ highlighter: HighlighterCore; grammar: Grammar }> {
  const highlighter = await createHighlighterCore({ themes: [theme], langs: [], engine: createJavaScriptRegexEngine() })
  await highlighter.loadLanguage((await languages[language]()).default)
  return { highlighter, grammar: highlighter.getLanguage(language) as unknown as Grammar }
}

// All a grammar's set-up holds, rules named by their ids, the caches its scanners fill left out.
function setUp(grammar: Grammar): string {
  const rule = (value: unknown) => !!value && typeof value === 'object' && '$location' in value && typeof (value as { id?: unknown }).id === 'number'
  const seen = (top: unknown) =>
    JSON.stringify(top, function (key, value) {
      if (key.startsWith('_cached')) return undefined
      if (value !== top && rule(value)) return `rule ${value.id}`
      return value
    })
  return JSON.stringify({
    root: grammar._rootId,
    last: grammar._lastRuleId,
    rules: grammar._ruleId2desc.map((r) => (r ? [r.constructor.name, seen(r)] : null)),
    descs: JSON.stringify(grammar._grammar),
    included: JSON.stringify(grammar._includedGrammars),
    injections: grammar.getInjections().map((i) => JSON.stringify(i)),
  })
}

describe('rules set up in steps', () => {
  it('are those the engine sets up itself, for every grammar, whatever the steps', async () => {
    for (const language of Object.keys(languages)) {
      const theirs = await loaded(language)
      // The engine's own, as its first line sets them up.
      ;(theirs.grammar as unknown as { tokenizeLine2(l: string, s: null): unknown }).tokenizeLine2('', null)
      // Steps of every rule, and of some hundred.
      for (const every of [1, 97]) {
        const ours = await loaded(language)
        let asked = 0
        let steps = 0
        expect(await setUpRules(ours.grammar, () => ++asked % every === 0, async () => void steps++), language).toBe(true)
        expect(setUp(ours.grammar), `${language} in steps of ${every}`).toBe(setUp(theirs.grammar))
        if (every === 1) expect(steps, language).toBeGreaterThan(0)
        // The engine reads on from them, as from its own.
        const tokens = (h: HighlighterCore) => JSON.stringify(h.codeToTokensBase('int main() { return "a" + 1; }\n# x', { lang: language, theme: 'github-dark', tokenizeTimeLimit: 0 }))
        expect(tokens(ours.highlighter), language).toBe(tokens(theirs.highlighter))
      }
    }
  }, 300_000)

  it('are those the engine sets up itself for the corners of the rule language', async () => {
    // Includes of itself, of its base, of rules missing here and in another grammar, of a whole
    // other grammar and of a rule of it; rules of a rule's own repository; captures with rules
    // of their own and numbered out of order; a rule made only of what is missing; a cycle.
    const other = { name: 'other', scopeName: 'source.other', patterns: [{ match: 'o', name: 'o' }], repository: { r: { begin: 'x', end: 'y', patterns: [{ include: '$self' }] } } }
    const corners = {
      name: 'corners',
      scopeName: 'source.corners',
      embeddedLangs: ['other'],
      patterns: [
        { include: '#a' },
        { include: '#missing' },
        { include: '#onlyMissing' },
        { include: 'source.other' },
        { include: 'source.other#r' },
        { include: 'source.other#gone' },
        { include: 'source.nowhere' },
        { include: 'source.other#' },
        { begin: '(b)(c)', end: '\\G(d)', beginCaptures: { 2: { name: 'c', patterns: [{ include: '#a' }] }, 0: { name: 'b' } }, patterns: [{ include: '$base' }] },
        { begin: '^e', while: '^\\s*f', captures: { 1: { name: 'e' } }, patterns: [{ include: '#nested' }] },
      ],
      repository: {
        a: { match: '\\Aa(\\w)', captures: { 1: { patterns: [{ include: '#a' }, { include: '$self' }] } } },
        onlyMissing: { patterns: [{ include: '#none' }, { include: 'source.nowhere#x' }] },
        nested: { patterns: [{ include: '#inner' }, { include: '#a' }], repository: { inner: { begin: 'i', end: 'j', patterns: [{ include: '#nested' }, { include: '#inner' }] }, a: { match: 'A', name: 'shadowed' } } },
      },
    }
    const make = async () => {
      const highlighter = await createHighlighterCore({ themes: [theme], langs: [], engine: createJavaScriptRegexEngine() })
      await highlighter.loadLanguage(other as never, corners as never)
      return { highlighter, grammar: highlighter.getLanguage('corners') as unknown as Grammar }
    }
    const theirs = await make()
    ;(theirs.grammar as unknown as { tokenizeLine2(l: string, s: null): unknown }).tokenizeLine2('', null)
    for (const every of [1, 2, 1000]) {
      const ours = await make()
      let asked = 0
      expect(await setUpRules(ours.grammar, () => ++asked % every === 0, async () => {})).toBe(true)
      expect(setUp(ours.grammar), `in steps of ${every}`).toBe(setUp(theirs.grammar))
    }
  })

  it('leave a grammar whose rules are set up, or being set up, to the engine', async () => {
    const { grammar } = await loaded('json')
    ;(grammar as unknown as { tokenizeLine2(l: string, s: null): unknown }).tokenizeLine2('', null)
    const before = setUp(grammar)
    expect(await setUpRules(grammar, () => false, async () => {})).toBe(false)
    expect(setUp(grammar)).toBe(before)
    expect(await setUpRules({}, () => false, async () => {})).toBe(false)
  })

  it('undo what they set up when a step fails, so the engine starts over', async () => {
    const { highlighter, grammar } = await loaded('cpp')
    const external = grammar as unknown as { getExternalGrammar: (...a: unknown[]) => unknown }
    const own = external.getExternalGrammar.bind(grammar)
    let calls = 0
    external.getExternalGrammar = (...a) => {
      if (++calls === 3) throw new Error('broken')
      return own(...a)
    }
    expect(await setUpRules(grammar, () => false, async () => {})).toBe(false)
    external.getExternalGrammar = own
    expect([grammar._rootId, grammar._lastRuleId, grammar._ruleId2desc.length]).toEqual([-1, 0, 1])
    const theirs = await loaded('cpp')
    const line = 'template <class T> int f(T t) { return t; }'
    const tokens = (h: HighlighterCore) => JSON.stringify(h.codeToTokensBase(line, { lang: 'cpp', theme: 'github-dark', tokenizeTimeLimit: 0 }))
    expect(tokens(highlighter)).toBe(tokens(theirs.highlighter))
  })
})

describe('a large grammar made ready', () => {
  it('sets its rules up over many tasks, none setting up more than a share of them', async () => {
    const highlighter = await createHighlighterCore({ themes: [theme], langs: [], engine })
    const grammars = (await languages.cpp()).default
    let largest = 0
    let last = 0
    let done = false
    // Read between the tasks of the page: how many rules each set up.
    const watch = () => {
      const now = highlighter.getLoadedLanguages().includes('cpp') ? (highlighter.getLanguage('cpp') as unknown as Grammar)._lastRuleId : 0
      largest = Math.max(largest, now - last)
      last = now
      if (!done) setTimeout(watch, 0)
    }
    watch()
    await prepareGrammars(grammars, highlighter, 'cpp', () => ['int main() {}'])
    done = true
    const total = (highlighter.getLanguage('cpp') as unknown as Grammar)._lastRuleId
    expect(total).toBeGreaterThan(5000)
    expect(largest).toBeLessThan(total / 2)
  }, 120_000)
})

describe('code read ahead through a grammar', () => {
  it('runs no pattern before it is compiled in steps of its own, the longest included', async () => {
    const highlighter = await createHighlighterCore({ themes: [theme], langs: [], engine })
    const code = [
      'export class Box<T> extends Base implements Shape {',
      '  public static readonly make = async (v: number): Promise<Box<T>> => new Box(v)',
      '  private handler = (e: Event) => { this.x = e.target as HTMLElement }',
      '  #count?: number = 0',
      '  override async *items(): AsyncGenerator<T> { yield* this.list }',
      '}',
      'const f = async function* <K extends keyof T>(a: K, ...rest: unknown[]) { return a }',
      'let g = (x = 1, { y }: { y: string } = { y: "" }) => x + y.length',
    ].join('\n')
    // A pattern is compiled as a scanner first runs it: as the engine runs it itself, or through
    // a RegExp of its own source made then. Each pattern's first run is noted, and whether it
    // came in a scanner's search of a line read ahead.
    let inLine = false
    let inSearch = false
    const used = new WeakSet<object>()
    const early: string[] = []
    const proto = EmulatedRegExp.prototype
    const exec = proto.exec
    const source = Object.getOwnPropertyDescriptor(proto, 'source')!.get!
    const note = (r: EmulatedRegExp) => {
      if (!inSearch || used.has(r)) return
      used.add(r)
      if (inLine && r.rawOptions?.lazyCompile) early.push(source.call(r))
    }
    proto.exec = function (this: EmulatedRegExp, s: string) {
      note(this)
      return exec.call(this, s)
    }
    Object.defineProperty(proto, 'source', {
      configurable: true,
      get(this: EmulatedRegExp) {
        note(this)
        return source.call(this)
      },
    })
    const own = engine.createScanner
    engine.createScanner = (patterns) => {
      const scanner = own(patterns)
      return {
        findNextMatchSync(string, start, options) {
          inSearch = true
          try {
            return scanner.findNextMatchSync(string, start, options)
          } finally {
            inSearch = false
          }
        },
        dispose: () => scanner.dispose?.(),
      }
    }
    const getLanguage = highlighter.getLanguage.bind(highlighter)
    highlighter.getLanguage = (name) => {
      const grammar = getLanguage(name)
      const tokenizeLine2 = grammar.tokenizeLine2.bind(grammar)
      grammar.tokenizeLine2 = (...args) => {
        inLine = true
        try {
          return tokenizeLine2(...args)
        } finally {
          inLine = false
        }
      }
      return grammar
    }
    try {
      await prepareGrammars((await languages.typescript()).default, highlighter, 'typescript', () => [code])
    } finally {
      engine.createScanner = own
      highlighter.getLanguage = getLanguage
      proto.exec = exec
      Object.defineProperty(proto, 'source', { configurable: true, get: source })
    }
    expect([...early].map((p) => p.slice(0, 60))).toEqual([])
    const theirs = await createHighlighterCore({ themes: [theme], langs: [(await languages.typescript()).default], engine: createJavaScriptRegexEngine() })
    const tokens = (h: HighlighterCore) => JSON.stringify(h.codeToTokensBase(code, { lang: 'typescript', theme: 'github-dark', tokenizeTimeLimit: 0 }))
    expect(tokens(highlighter)).toBe(tokens(theirs))
  }, 120_000)
})
