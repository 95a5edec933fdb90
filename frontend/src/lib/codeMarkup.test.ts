// Code blocks written from the highlighter's tokens against the highlighter's own markup of the
// same code, as the page asked it for before: the two must be the same to the byte.
import { beforeAll, describe, expect, it } from 'vitest'
import { createHighlighterCore, type HighlighterCore } from 'shiki/core'
import { createJavaScriptRegexEngine } from 'shiki/engine/javascript'
import theme from 'shiki/dist/themes/github-dark.mjs'
import { codeBlockHead, codeBlockTail, codeLinesMarkup, codeMarkerClasses, codeLinesClass, darkStyle, plainStyle, tokenClassStyle } from './codeMarkup'

const grammars = {
  javascript: () => import('shiki/dist/langs/javascript.mjs'),
  typescript: () => import('shiki/dist/langs/typescript.mjs'),
  tsx: () => import('shiki/dist/langs/tsx.mjs'),
  html: () => import('shiki/dist/langs/html.mjs'),
  css: () => import('shiki/dist/langs/css.mjs'),
  python: () => import('shiki/dist/langs/python.mjs'),
  rust: () => import('shiki/dist/langs/rust.mjs'),
  go: () => import('shiki/dist/langs/go.mjs'),
  cpp: () => import('shiki/dist/langs/cpp.mjs'),
  csharp: () => import('shiki/dist/langs/csharp.mjs'),
  sql: () => import('shiki/dist/langs/sql.mjs'),
  bash: () => import('shiki/dist/langs/bash.mjs'),
  json: () => import('shiki/dist/langs/json.mjs'),
  yaml: () => import('shiki/dist/langs/yaml.mjs'),
  markdown: () => import('shiki/dist/langs/markdown.mjs'),
}

// The options the page gave the highlighter for a whole block, with the marks it put on it.
function reference(language: string) {
  return {
    lang: language,
    theme: 'github-dark',
    tokenizeTimeLimit: 0,
    transformers: [
      {
        pre(node: { properties: Record<string, unknown> }) {
          node.properties.class = [...codeMarkerClasses, ...(language !== 'text' ? [`language-${language}`] : [])].join(' ')
          node.properties.style = language === 'text' ? plainStyle : darkStyle
          delete node.properties.tabindex
        },
        code(node: { properties: Record<string, unknown> }) {
          node.properties.class = codeLinesClass
        },
      },
    ],
  }
}

const tricky = 'a < b && c > d; s = "q" + \'r\' + `t ${x}` // &amp; </code></pre> <script>x</script>'
const spaces = '\tindented\twith\ttabs  \n    four\u00a0spaces\u3000wide \n\n  \n\t\ntrailing   '

const blocks: [language: string, code: string][] = [
  ['javascript', 'function add(a, b) {\n  // the sum\n  return a + b\n}\n\nconsole.log(add(1, 2), `t ${3}`)'],
  ['javascript', tricky],
  ['javascript', spaces],
  ['javascript', '/* a comment\n   across lines */\nconst re = /<[a-z]+>/g'],
  ['typescript', 'interface Point { x: number; y: number }\n\nconst p: Point = { x: 1, y: 2 }\nexport default p'],
  ['typescript', tricky],
  ['tsx', 'export const A = () => <div className="x">{a && <b>&nbsp;</b>}</div>'],
  ['html', '<!DOCTYPE html>\n<p class="a" onclick="x()">&amp; &lt;b&gt;</p>\n<script>if (a < b) {}</script>\n<style>p { color: red }</style>'],
  ['css', '@media (max-width: 10px) {\n  a::before { content: "<\\"&"; color: #fff !important }\n}'],
  ['python', 'def mean(xs):\n    """The mean."""\n    return sum(xs) / len(xs)\n\n\nprint(mean([1, 2, 3]))'],
  ['python', 'x = f"{a!r:>10}" if a < b else b\'\\x00\'\n@decorator\nclass C:  # note\n    pass'],
  ['rust', 'fn main() {\n    let v = vec![1, 2, 3];\n    println!("{:?}", v);\n}\nimpl<T: Clone> X<T> for &\'a T {}'],
  ['go', 'package main\n\nfunc main() {\n\tch := make(chan<- int)\n\t_ = ch\n}'],
  ['cpp', '#include <vector>\ntemplate <typename T> T f(T&& t) { return t < 0 ? -t : t; }\n// done'],
  ['csharp', 'var s = $"{a} & {b}";\n[Attr] public async Task<int> F() => await G();'],
  ['sql', "SELECT a, b FROM t WHERE x < 3 AND y <> 'q''r' -- c\nORDER BY 1;"],
  ['bash', 'for f in *.txt; do\n  echo "$f" > /dev/null 2>&1 && cat <<EOF\n$HOME\nEOF\ndone\n\nexit 0'],
  ['json', '{\n  "name": "tolvar",\n  "items": [1, 2, 3],\n  "ok": true,\n  "s": "<&>"\n}'],
  ['yaml', 'key: value\nlist:\n  - "a & b"\n  - <c>\n# comment\nanchor: &x 1'],
  // Emphasis, strong and struck-through text carry font styles.
  ['markdown', '# Title\n\n*italic* **bold** ***both*** ~~gone~~ `code`\n\n> quote <b>\n\n- [link](https://example.org/?a=1&b=2)'],
  ['text', tricky + '\n' + spaces],
  ['text', ''],
  ['javascript', ''],
  ['javascript', '\n'],
  ['javascript', 'one line'],
  ['javascript', 'a\r\nb\r\n'],
]

let highlighter: HighlighterCore

beforeAll(async () => {
  const langs = await Promise.all(Object.values(grammars).map((load) => load().then((m) => m.default)))
  highlighter = await createHighlighterCore({ themes: [theme], langs, engine: createJavaScriptRegexEngine() })
})

function ours(code: string, language: string, state?: ReturnType<HighlighterCore['getLastGrammarState']>): string {
  const { tokens } = highlighter.codeToTokens(code, { lang: language, theme: 'github-dark', tokenizeTimeLimit: 0, ...(state ? { grammarState: state } : {}) })
  // A token's class stands where the highlighter writes its style.
  const markup = codeBlockHead(language) + codeLinesMarkup(tokens) + codeBlockTail
  return markup.replace(/<span class="(token-[0-9a-z]+)">/g, (_, name: string) => `<span style="${tokenClassStyle(name)}">`)
}

describe('code block markup from tokens', () => {
  it('gives tokens a class whose rule in the page holds their style, and no style of their own', () => {
    const { tokens } = highlighter.codeToTokens('# Title\n\n*italic* **bold** ***both*** ~~gone~~ `code`\nconst x = 1', { lang: 'markdown', theme: 'github-dark', tokenizeTimeLimit: 0 })
    const markup = codeLinesMarkup(tokens)
    const host = document.createElement('div')
    host.innerHTML = markup
    const spans = [...host.querySelectorAll('.line > span')]
    expect(spans.length).toBeGreaterThan(3)
    expect(spans.filter((s) => s.hasAttribute('style'))).toEqual([])
    const sheet = (document.querySelector('style[data-role="token-styles"]') as HTMLStyleElement).sheet!
    const rules = new Map([...sheet.cssRules].map((r) => [(r as CSSStyleRule).selectorText, (r as CSSStyleRule).style]))
    const classed = spans.filter((s) => s.className)
    expect(classed.length).toBeGreaterThan(3)
    for (const span of classed) {
      const style = tokenClassStyle(span.className)
      expect(style).toBeDefined()
      expect(rules.has(`.shiki .${span.className}`)).toBe(true)
    }
    const italic = classed.find((s) => tokenClassStyle(s.className)?.includes('font-style:italic'))
    expect(rules.get(`.shiki .${italic!.className}`)!.fontStyle).toBe('italic')
  })

  it.each(blocks)('%s: %j', (language, code) => {
    expect(ours(code, language)).toBe(highlighter.codeToHtml(code, reference(language)))
  })

  it('is the same for a block highlighted on from the grammar state where earlier lines end', () => {
    for (const [language, code] of blocks) {
      if (language === 'text') continue
      const lines = code.split('\n')
      for (let cut = 1; cut < lines.length; cut++) {
        const before = highlighter.codeToHast(lines.slice(0, cut).join('\n'), reference(language))
        const state = highlighter.getLastGrammarState(before)
        const rest = lines.slice(cut).join('\n')
        const theirs = highlighter.codeToHtml(rest, { ...reference(language), grammarState: state })
        expect([language, cut, ours(rest, language, state)]).toEqual([language, cut, theirs])
      }
    }
  })
})
