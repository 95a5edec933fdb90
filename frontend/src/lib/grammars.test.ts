// The grammars made ready ahead of the highlighter: each pattern built as the engine's own
// constructor builds it, every pattern the rules hand the engine among those turned ahead,
// only the patterns the code met built and compiled, and the same highlighting as a
// highlighter whose engine builds them itself.
import { beforeAll, describe, expect, it } from 'vitest'
import { createHighlighterCore, type HighlighterCore, type LanguageRegistration, type RegexEngine } from 'shiki/core'
import { createJavaScriptRegexEngine, defaultJavaScriptRegexConstructor } from 'shiki/engine/javascript'
import theme from 'shiki/dist/themes/github-dark.mjs'
import { EmulatedRegExp } from 'oniguruma-to-es'
import { compiledAhead, engine, grammarSources, languages, patternCounts, prepareGrammars, readingAhead } from './grammars'
import { build, convert, lazyBuild } from './grammarRegex'

const samples: [language: string, code: string][] = [
  ['cpp', '#include <vector>\n#define SQUARE(x) ((x) * (x))\ntemplate <typename T>\nclass Box : public Base<T> {\n public:\n  explicit Box(T v) : v_(std::move(v)) {}\n  auto operator<=>(const Box&) const = default;\n};\nint main() {\n  auto s = R"x(raw )" )x";\n  for (auto x : xs) printf("%d\\n", x);  // each\n  /* done */ return 0;\n}'],
  ['c', '#include <stdio.h>\nstatic int f(const char *s) { return s[0] == \'\\0\' ? -1 : 1; }'],
  ['javascript', 'const re = /<[a-z]+>/g\nconst s = `a ${b + `c ${d}`}`\nclass A extends B { #x = 1; static async *g() { yield* h() } }'],
  ['typescript', 'interface P<T extends object = {}> { x?: T; readonly y: number[] }\nexport type Q = keyof P<{}> & `k-${string}`\nenum E { A = 1 << 2 }'],
  ['tsx', 'export const A = () => <div className="x">{a && <b>&nbsp;</b>}</div>'],
  ['html', '<!DOCTYPE html>\n<p class="a" onclick="x()">&amp;</p>\n<script>if (a < b) {}</script>\n<style>p { color: red }</style>'],
  ['python', 'x = f"{a!r:>10}" if a < b else b\'\\x00\'\n@decorator\nclass C:  # note\n    """doc"""\n    def m(self, *a, **k) -> int: ...'],
  ['rust', 'fn main() {\n    let v: Vec<&\'a str> = vec!["a"];\n    println!("{:?}", v);\n}\nimpl<T: Clone> X<T> for &\'a T {}\nlet r = r#"raw"#;'],
  ['go', 'package main\n\nfunc main() {\n\tch := make(chan<- int)\n\tgo func() { ch <- 1 }()\n}'],
  ['ruby', 'def f(x) = x * 2\nputs "a #{b} c" if /re/ =~ s\n<<~EOS\n  here\nEOS'],
  ['php', '<?php\n$a = ["k" => fn($x) => $x ** 2];\necho "v {$a[\'k\']}";\n?>\n<b>html</b>'],
  ['bash', 'for f in *.txt; do\n  echo "$f" > /dev/null 2>&1 && cat <<EOF\n$HOME\nEOF\ndone'],
  ['sql', "SELECT a, b FROM t WHERE x < 3 AND y <> 'q''r' -- c\nORDER BY 1;"],
  ['markdown', '# Title\n\n*italic* **bold** `code`\n\n```js\nconst a = 1\n```\n\n> quote'],
  ['yaml', 'key: value\nlist:\n  - "a & b"\nblock: |\n  text\nanchor: &x 1'],
]

async function grammarsOf(language: string): Promise<LanguageRegistration[]> {
  return (await languages[language]()).default
}

// The engine's own, noting each pattern a highlighter hands it.
function recordingEngine(): { handed: Set<string>; recording: RegexEngine } {
  const handed = new Set<string>()
  const base = createJavaScriptRegexEngine()
  const recording: RegexEngine = {
    createScanner: (patterns) => {
      for (const p of patterns) if (typeof p === 'string') handed.add(p)
      return base.createScanner(patterns)
    },
    createString: (s) => base.createString(s),
  }
  return { handed, recording }
}

describe('patterns built ahead of the highlighter', () => {
  it('are built as the engine itself builds them, for every pattern of every grammar', async () => {
    for (const language of Object.keys(languages)) {
      for (const source of grammarSources(await grammarsOf(language))) {
        const ours = build(convert(source))
        let theirs: RegExp | Error
        try {
          theirs = defaultJavaScriptRegexConstructor(source)
        } catch (err) {
          theirs = err as Error
        }
        const seen = (r: RegExp | Error) =>
          r instanceof Error ? ['error', r.message] : [r.constructor.name, r.source, r.flags, r instanceof EmulatedRegExp ? JSON.stringify(r.rawOptions) : '']
        expect(seen(ours), `${language}: ${source}`).toEqual(seen(theirs))
      }
    }
  }, 300_000)

  it('are built lazily as the engine builds them: the same pattern, flags and options, compiled as they first run', async () => {
    for (const language of Object.keys(languages)) {
      for (const source of grammarSources(await grammarsOf(language))) {
        const lazy = lazyBuild(convert(source))
        const whole = build(convert(source))
        if (whole instanceof Error) {
          expect(lazy, `${language}: ${source}`).toEqual(whole)
          continue
        }
        expect(lazy).toBeInstanceOf(EmulatedRegExp)
        const { lazyCompile: _a, ...options } = (lazy as EmulatedRegExp).rawOptions
        const { lazyCompile: _b, ...wholeOptions } = whole instanceof EmulatedRegExp ? whole.rawOptions : {}
        // The scanner runs one with no other options as a RegExp of its own source and flags.
        const seen = (r: RegExp) => [new RegExp(r.source, r.flags).source, r.flags]
        expect([...seen(lazy as RegExp), options], `${language}: ${source}`).toEqual([...seen(whole), wholeOptions])
      }
    }
  }, 300_000)

  it('take in every pattern the rules hand the engine, but for ends that refer to their begins', async () => {
    for (const [language, code] of samples) {
      const grammars = await grammarsOf(language)
      const known = new Set(grammarSources(grammars))
      const { handed, recording } = recordingEngine()
      const h = await createHighlighterCore({ themes: [theme], langs: grammars, engine: recording })
      h.codeToTokens(code, { lang: language, theme: 'github-dark', tokenizeTimeLimit: 0 })
      const referring = referringEnds(grammars)
      // A rule hands "\G" and "\A" over as "\uFFFF" where they cannot match.
      const missed = [...handed].filter((p) => !known.has(p) && !referring.some((end) => end.test(p.replace(/\\\uFFFF/g, '\\G'))))
      expect(missed, language).toEqual([])
      expect(handed.size, language).toBeGreaterThan(0)
      h.dispose()
    }
  }, 300_000)
})

// The ends and whiles that refer back to their begins, as patterns that match what they become.
function referringEnds(grammars: LanguageRegistration[]): RegExp[] {
  const out: RegExp[] = []
  const walk = (node: unknown): void => {
    if (Array.isArray(node)) return node.forEach(walk)
    if (!node || typeof node !== 'object') return
    for (const [key, value] of Object.entries(node)) {
      if (typeof value !== 'string') walk(value)
      else if ((key === 'end' || key === 'while') && /\\\d/.test(value)) {
        const parts = value.replace(/\\A/g, '\\G').split(/\\\d+/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
        out.push(new RegExp('^' + parts.join('[^]*') + '$'))
      }
    }
  }
  walk(grammars)
  return out
}

describe('a highlighter on the prepared engine', () => {
  let prepared: HighlighterCore
  let reference: HighlighterCore
  let allGrammars: LanguageRegistration[] = []
  const counts: Record<string, { sources: number; before: ReturnType<typeof patternCounts>; after: ReturnType<typeof patternCounts> }> = {}

  beforeAll(async () => {
    const langs = await Promise.all(samples.map(([language]) => grammarsOf(language)))
    allGrammars = langs.flat()
    prepared = await createHighlighterCore({ themes: [theme], langs: [], engine })
    // Each grammar made ready by reading its sample ahead, as the page reads the fence that
    // asked for it.
    for (let i = 0; i < samples.length; i++) {
      const [language, code] = samples[i]
      const before = patternCounts()
      const sources = grammarSources(langs[i]).filter((s) => !seenSources.has(s))
      sources.forEach((s) => seenSources.add(s))
      let reading = false
      const read = prepareGrammars(langs[i], prepared, language, () => {
        reading ||= readingAhead.size > 0
        return [code]
      })
      await read
      expect(reading, language).toBe(true)
      counts[language] = { sources: sources.length, before, after: patternCounts() }
    }
    reference = await createHighlighterCore({ themes: [theme], langs: langs.flat(), engine: createJavaScriptRegexEngine() })
  }, 300_000)
  const seenSources = new Set<string>()

  it.each(samples)('highlights %s as one whose engine builds its own patterns', (language, code) => {
    const options = { lang: language, theme: 'github-dark', tokenizeTimeLimit: 0 }
    expect(prepared.codeToHtml(code, options)).toBe(reference.codeToHtml(code, options))
  })

  it('compiles only the patterns of the rules that the code read ahead met', () => {
    const cpp = counts.cpp
    const compiled = cpp.after.compiled - cpp.before.compiled
    // C++: some six hundred patterns, of which the sample meets fewer than half.
    expect(cpp.sources).toBeGreaterThan(500)
    expect(compiled).toBeGreaterThan(0)
    expect(compiled).toBeLessThan(cpp.sources / 2)
  })

  it('has every pattern the code read ahead runs compiled before the highlighter uses the grammar', async () => {
    for (const [language, code] of samples) {
      const { handed, recording } = recordingEngine()
      // With the grammars the prepared one has: a fence in Markdown is read by the grammar of its language.
      const h = await createHighlighterCore({ themes: [theme], langs: allGrammars, engine: recording })
      h.codeToTokens(code, { lang: language, theme: 'github-dark', tokenizeTimeLimit: 0 })
      h.dispose()
      expect([...handed].filter((p) => !compiledAhead(p)), language).toEqual([])
      // And the prepared highlighter builds none anew.
      const before = patternCounts()
      prepared.codeToTokens(code, { lang: language, theme: 'github-dark', tokenizeTimeLimit: 0 })
      expect(patternCounts(), language).toEqual(before)
    }
  })
})
