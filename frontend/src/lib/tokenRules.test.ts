// @vitest-environment jsdom
// A file of its own: the page's token rules are made once for the page, as its highlighter is.
import { describe, expect, it, vi } from 'vitest'
import { MarkdownStream, renderMarkdown } from './markdown'

describe('token rules', () => {
  it('adds no rule to the page as code is highlighted, partial code streaming in included', async () => {
    // A rule added once the page holds a long answer restyles all of it: in the window, a hold
    // of seconds as an unclosed string first showed its colour.
    await renderMarkdown('Ready.')
    const added = vi.spyOn(CSSStyleSheet.prototype, 'insertRule')
    const code = [
      ['json', '{\n  "name": "tolvar",\n  "items": [1, 2, 3],\n  "ok": true\n}'],
      ['js', 'function add(a, b) {\n  // the sum\n  return a + b /* c */\n}\nconst r = /x+/g, t = `t ${1}`'],
      ['python', 'def mean(xs):\n    """The mean."""\n    return sum(xs) / len(xs)\n@dec\nclass A: pass'],
      ['ts', 'interface Point { x: number; y: number }\nexport default p as unknown'],
      ['bash', 'for f in *.txt; do\n  echo "$f" # say\ndone\nexit 0'],
      ['rust', 'fn main() {\n    let v = vec![1, 2, 3];\n    println!("{:?}", v);\n}'],
      ['markdown', '# Title\n\n*it* **bold** ~~gone~~ [a](b)'],
    ]
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    for (const [lang, body] of code) {
      const fence = '```' + lang + '\n' + body + '\n```\n'
      await renderMarkdown(fence)
      // Cut anywhere, as a stream cuts it: strings and comments left open.
      const stream = new MarkdownStream()
      for (let at = 0; at < fence.length; at += 3) await stream.append(fence.slice(at, at + 3))
    }
    expect(added.mock.calls.map(([rule]) => rule)).toEqual([])
  }, 120_000)
})
