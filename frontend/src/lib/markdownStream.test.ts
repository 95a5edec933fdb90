// @vitest-environment jsdom
// DOMPurify needs a complete DOM; happy-dom lets some attributes through.
import { describe, expect, it, vi } from 'vitest'
import { highlightFence, MarkdownStream, pendingClass, renderMarkdown, type MarkdownUpdate } from './markdown'
import { asShown } from '../test/shownMarkup'

// What the page shows after a run of updates, put together as the chat block does.
class Shown {
  blocks: string[] = []
  tail = ''
  wholes = 0
  updates = 0
  // Restarts after the first update: the stream rendered everything again.
  restarts = 0
  apply(update: MarkdownUpdate): void {
    this.updates++
    if (update.kind === 'whole') {
      this.wholes++
      this.blocks = [update.html]
      this.tail = ''
      return
    }
    if (update.restart) {
      if (this.updates > 1) this.restarts++
      this.blocks = []
    }
    this.blocks.push(...update.done)
    this.tail = update.tail
  }
  get html(): string {
    return this.blocks.join('') + this.tail
  }
}

// Handed over as the text so far (update) or as what was added to it (append), which takes the
// text trimmed at both ends: the final update gets the whole text, trimmed for append.
type Handing = 'update' | 'append'

async function streamed(text: string, size: number, handing: Handing = 'update'): Promise<Shown> {
  const stream = new MarkdownStream()
  const shown = new Shown()
  for (let end = size; end < text.length; end += size) {
    shown.apply(await (handing === 'update' ? stream.update(text.slice(0, end), false) : stream.append(text.slice(end - size, end))))
  }
  const last = text.length - ((text.length - 1) % size) - 1
  if (handing === 'append' && last > 0 && last < text.length) shown.apply(await stream.append(text.slice(last)))
  shown.apply(await stream.update(handing === 'update' ? text : text.trim(), true))
  return shown
}

const fence = (lang: string, body: string) => '```' + lang + '\n' + body + '\n```\n'

const cases: [string, string][] = [
  ['paragraphs and headings', '# Title\n\nOne *two* three.\nStill one.\n\n## Next\n\nFour "quoted" -- five https://example.org/x\n'],
  ['setext headings', 'Heading one\n===\n\nHeading two\n---\n\nText\n\n---\n\nAfter a rule\n'],
  ['tight and loose lists', '- a\n- b\n  - nested\n\n- loose\n\n1. one\n2. two\n\n   continued\n3. three\n\nAfter the list\n'],
  ['ordered list starting late', '7. seven\n8. eight\n\nthen\n\n3) three\n'],
  ['fences with blank lines and longer markers', fence('python', 'def f():\n\n    return 1\n') + '\ntext\n\n````md\n```js\nnot closed here\n```\n````\n\n' + fence('js', 'const a = 1\n\nlet b = "x"') + fence('', 'plain <b>\n\nstill')],
  ['tilde fence holding backticks', '~~~ts\nconst s = `\n\n```\n`\n~~~\n\nafter\n'],
  ['indented code after a paragraph', 'para\n\n    code line\n\n    more code\n\nend\n'],
  ['block quotes with lazy lines', '> quote\nlazy\n\n> second\n> > nested\n\nout\n'],
  ['tables', '| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n\nbelow\n'],
  ['reference links defined after use', 'See [the docs][d] and [x].\n\nMore text.\n\n[d]: https://example.org/docs "Docs"\n[x]: https://example.org/x\n'],
  ['reference links defined before use', '[d]: https://example.org/docs\n\nSee [d].\n\nAnd [d] again.\n'],
  ['raw markup spanning blocks', '<div class="note">\n\n**inside**\n\n</div>\n\n<details><summary>s</summary>\n\ntext\n\n</details>\n'],
  ['raw inline markup and entities', 'a <kbd>Ctrl</kbd> b &amp; &copy;\n\n<!-- a comment\n\nspanning -->\n\nend\n'],
  ['unsafe markup', 'x <img src="x" onerror="window.pwned=1">\n\n<script>window.pwned=1</script>\n\n[l](javascript:alert(1))\n'],
  ['carriage returns', 'one\r\n\r\ntwo\r\n\r\n```py\r\nx = 1\r\n```\r\n\r\nthree\r\n'],
  ['a fence never closed', 'intro\n\n```bash\necho hi\n\necho again\n'],
  ['thematic breaks and html-like text', '***\n\n1 < 2 and 3 > 2\n\n___\n\n* * *\n'],
]

describe('MarkdownStream', () => {
  it.each(cases.flatMap(([name, text]) => (['update', 'append'] as const).map((handing) => [name, handing, text] as const)))(
    'shows %s exactly as one render of the whole text, handed over by %s',
    async (_name, handing, text) => {
      vi.spyOn(console, 'warn').mockImplementation(() => {})
      const whole = await renderMarkdown(handing === 'update' ? text : text.trim())
      for (const size of [3, 17, 64, text.length]) {
        const shown = await streamed(text, size, handing)
        expect(shown.html, `in pieces of ${size}`).toBe(whole)
        expect(shown.restarts).toBe(0)
      }
    },
    120_000,
  )

  it('renders every finished block once, however long the answer grows', async () => {
    const part = (i: number) => `## Part ${i}\n\nSome text for part ${i}.\n\n` + fence('js', `const v${i} = ${i}\n\nconsole.log(v${i})`) + '\n'
    const text = Array.from({ length: 30 }, (_, i) => part(i)).join('')
    const stream = new MarkdownStream()
    const shown = new Shown()
    let rendered = 0
    let longestTail = 0
    for (let end = 20; end < text.length; end += 20) {
      const update = await stream.update(text.slice(0, end), false)
      if (update.kind === 'blocks') {
        rendered += update.done.length
        longestTail = Math.max(longestTail, update.tail.length)
      }
      shown.apply(update)
    }
    shown.apply(await stream.update(text, true))
    expect(shown.html).toBe(await renderMarkdown(text))
    expect(shown.wholes).toBe(0)
    // Three blocks a part; each was handed over once, the last one left open to the end.
    expect(rendered).toBe(30 * 3 - 1)
    // The open block is one part's fence at most, not the answer so far.
    expect(longestTail).toBeLessThan(shown.html.length / 10)
  }, 120_000)

  it('starts again when the text is not the old one grown', async () => {
    const stream = new MarkdownStream()
    const shown = new Shown()
    shown.apply(await stream.update('first\n\nsecond\n\nthird', false))
    shown.apply(await stream.update('other\n\nsecond\n\nthird and more', true))
    expect(shown.restarts).toBe(1)
    expect(shown.html).toBe(await renderMarkdown('other\n\nsecond\n\nthird and more'))
  })

  it('highlights fences named by their short names', async () => {
    const div = document.createElement('div')
    div.innerHTML = await renderMarkdown(fence('js', 'const a = 1') + fence('py', 'x = 1') + fence('sh', 'echo hi') + fence('ts', 'let b: number'))
    const pres = Array.from(div.querySelectorAll('pre'))
    expect(pres.map((p) => p.className)).toEqual(['shiki github-dark language-js', 'shiki github-dark language-py', 'shiki github-dark language-sh', 'shiki github-dark language-ts'])
    for (const pre of pres) expect(pre.querySelectorAll('span[class^="token-"]').length).toBeGreaterThan(1)
  })
})

describe('MarkdownStream while a fence streams in', () => {
  it.each([
    ['js', 'const s = `a\n\nb ${x}`\n/* a comment\n   over lines */\nfunction f() {\n  return "q"\n}\n'],
    ['python', 'def f():\n    """doc\n\n    more"""\n    return 1\n\nprint(f())\n'],
    ['bash', 'cat <<EOF\nhere $x\nEOF\necho "done"\n'],
    ['js', 'const a = "</code></pre><img src=x onerror=alert(1)>"\n// <script>alert(2)</script> &amp; \u00a0 \uE000mark\uE000\nlet b = `<a href="javascript:x">`\n'],
  ])('shows each step of a %s fence as one render of the text so far', async (lang, code) => {
    const text = '\n Intro.\n\n```' + lang + '\n' + code + '```\n\nAfter.\n'
    for (const handing of ['update', 'append'] as const) {
      const stream = new MarkdownStream()
      const shown = new Shown()
      for (let end = 1; end <= text.length; end += 3) {
        const so = text.slice(0, end)
        shown.apply(await (handing === 'update' ? stream.update(so, false) : stream.append(text.slice(Math.max(0, end - 3), end))))
        expect(shown.html, `${handing} at ${end}`).toBe(await renderMarkdown(handing === 'update' ? so : so.trim()))
      }
    }
  }, 120_000)
})

describe('MarkdownStream when a fence that streamed in closes', () => {
  it('sanitises only what follows its lines, and hands the fence over split around them', async () => {
    const DOMPurify = (await import('dompurify')).default
    const code = Array.from({ length: 400 }, (_, i) => `const v${i} = "<${i}>" // line ${i}`).join('\n')
    const text = 'Intro.\n\n' + fence('js', code) + '\nAfter.\n'
    const close = text.lastIndexOf('```') + 4
    const stream = new MarkdownStream()
    const shown = new Shown()
    for (let end = 20; end < close; end += 20) shown.apply(await stream.update(text.slice(0, end), false))
    const sanitize = vi.spyOn(DOMPurify, 'sanitize')
    const update = await stream.update(text.slice(0, close + 3), false)
    const longest = Math.max(...sanitize.mock.calls.map((call) => String(call[0]).length))
    sanitize.mockRestore()
    shown.apply(update)
    expect(shown.html).toBe(await renderMarkdown(text.slice(0, close + 3)))
    expect(longest).toBeLessThan(code.length / 10)
    expect(update.kind === 'blocks' && update.closed).toBeTruthy()
    if (update.kind === 'blocks' && update.closed) {
      const { open, lines, close: after } = update.closed
      expect(open + lines + after).toBe(update.done[0])
    }
  }, 120_000)

  it.each([
    ['js', 'const s = `a\n\nb ${x}`\n/* a comment\n   over lines */\nfunction f() {\n  return "q"\n}'],
    ['python', 'def f():\n    """doc\n\n    more"""\n    return 1\n\n\nprint(f())\n'],
    ['bash', 'cat <<EOF\nhere $x\nEOF\n\necho "</code></pre><img src=x onerror=alert(1)>"'],
  ])('shows the finished %s fence as a fresh render of the whole text does', async (lang, code) => {
    const text = 'Intro.\n\n' + fence(lang, code) + '\nAfter.\n\n' + fence(lang, code + '\n// again') + '\nEnd.\n'
    // Another copy of the module, whose highlights this stream cannot take from.
    vi.resetModules()
    const fresh = await import('./markdown')
    for (const size of [5, 23]) {
      const expected = await fresh.renderMarkdown(text)
      const shown = await streamed(text, size)
      expect(shown.html, `in pieces of ${size}`).toBe(expected)
      for (let end = size; end < text.length; end += size * 7) {
        expect((await streamed(text.slice(0, end), size)).html, `up to ${end}`).toBe(await fresh.renderMarkdown(text.slice(0, end)))
      }
    }
  }, 120_000)
})

describe('MarkdownStream before a grammar is there', () => {
  const code = '#include <vector>\nint main() { return 0; }  // <b>done</b>'
  const sofar = 'Intro.\n\n' + fence('cpp', code) + '\nAfter.\n\nStill'
  const text = sofar + ' more.\n\n' + fence('cpp', 'int x;') + '\nEnd.\n'

  it.each(['update', 'append'] as const)('shows its fences plain, marked, without waiting for it (by %s)', async (handing) => {
    // Another copy of the module, whose grammars are not loaded yet.
    vi.resetModules()
    const fresh = await import('./markdown')
    const stream = new fresh.MarkdownStream()
    const shown = new Shown()
    shown.apply(await (handing === 'update' ? stream.update(sofar, false) : stream.append(sofar)))
    const plain = document.createElement('div')
    plain.innerHTML = shown.html
    const pre = plain.querySelector('pre')!
    expect(pre.querySelector('code')?.textContent).toBe(code + '\n')
    expect([...pre.classList]).toEqual(['shiki', 'github-dark', fresh.pendingClass, 'language-cpp'])
    expect(shown.html).not.toContain('<span class="token-')
    expect(stream.pending).toBeDefined()
    await stream.pending

    // Shown again where it stands, it reads as a render of the whole text; what comes after it
    // is highlighted as it comes.
    const again = await fresh.highlightFence(pre.textContent!, 'cpp')
    pre.outerHTML = again
    expect(plain.innerHTML).toBe(asShown(await fresh.renderMarkdown(handing === 'update' ? sofar : sofar.trim())))
    stream.shownAgain()
    shown.apply(await (handing === 'update' ? stream.update(text, false) : stream.append(text.slice(sofar.length))))
    expect(stream.pending).toBeUndefined()
    shown.apply(await stream.update(handing === 'update' ? text : text.trim(), true))
    expect(shown.restarts).toBe(0)
    const page = document.createElement('div')
    page.innerHTML = shown.html
    page.querySelector(`pre.${fresh.pendingClass}`)!.outerHTML = again
    expect(page.innerHTML).toBe(asShown(await fresh.renderMarkdown(handing === 'update' ? text : text.trim())))
  }, 120_000)

  it('waits for it in the final update, and renders all again after fences left plain', async () => {
    vi.resetModules()
    const fresh = await import('./markdown')
    const once = await new fresh.MarkdownStream().update(text, true)
    vi.resetModules()
    const other = await import('./markdown')
    const stream = new other.MarkdownStream()
    const shown = new Shown()
    shown.apply(await stream.update(sofar, false))
    expect(shown.html).not.toContain('<span class="token-')
    shown.apply(await stream.update(text, true))
    expect(shown.restarts).toBe(1)
    const expected = await other.renderMarkdown(text)
    expect(shown.html).toBe(expected)
    expect(once.kind === 'blocks' ? once.done.join('') + once.tail : once.html).toBe(expected)
  }, 120_000)
})

describe('MarkdownStream with a long fence come in at once', () => {
  it('highlights its lines some at a render, shows the others plain meanwhile, and ends as one render', async () => {
    const code = Array.from({ length: 200 }, (_, i) => `const v${i} = "<${i}>" // line ${i}`).join('\n')
    const sofar = 'Intro.\n\n```js\n' + code + '\nconst last'
    await renderMarkdown(sofar)
    const stream = new MarkdownStream()
    const shown = new Shown()
    const colored: number[] = []
    for (let i = 0; i < 10; i++) {
      shown.apply(await stream.update(sofar, false))
      const div = document.createElement('div')
      div.innerHTML = shown.html
      expect(div.querySelector('pre code')?.textContent).toBe(code + '\nconst last')
      colored.push(div.querySelectorAll('pre .line').length)
    }
    // 32 more lines a render, until all of them are.
    expect(colored.slice(0, 7)).toEqual([32, 64, 96, 128, 160, 192, 201])
    expect(shown.html).toBe(await renderMarkdown(sofar))
  }, 120_000)

  it('shows it plain, marked, if it closes far behind its highlighted lines, to be put in again highlighted in its place', async () => {
    const code = Array.from({ length: 200 }, (_, i) => `const w${i} = "<${i}>" // line ${i}`).join('\n')
    const sofar = 'Intro.\n\n```js\n' + code + '\nconst last'
    const text = 'Intro.\n\n' + fence('js', code + '\nconst last = 1') + '\nAfter.\n\nMore'
    await renderMarkdown(sofar)
    const stream = new MarkdownStream()
    const shown = new Shown()
    shown.apply(await stream.update(sofar, false))
    shown.apply(await stream.update(sofar, false))
    // 64 of its lines highlighted: as it closes, its others are not highlighted in one render.
    shown.apply(await stream.update(text, false))
    const page = document.createElement('div')
    page.innerHTML = shown.html
    const pre = page.querySelector(`pre.${pendingClass}`)!
    expect([...pre.classList]).toEqual(['shiki', 'github-dark', pendingClass, 'language-js'])
    expect(pre.textContent).toBe(code + '\nconst last = 1\n')
    expect(stream.hasPlain()).toBe(true)
    expect(stream.pending).toBeDefined()
    pre.outerHTML = await highlightFence(pre.textContent!, 'js')
    stream.shownAgain()
    shown.apply(await stream.update(text, true))
    expect(shown.restarts).toBe(0)
    const final = document.createElement('div')
    final.innerHTML = shown.html
    final.querySelector(`pre.${pendingClass}`)!.outerHTML = await highlightFence(pre.textContent!, 'js')
    expect(final.innerHTML).toBe(asShown(await renderMarkdown(text)))
  }, 120_000)
})

describe('MarkdownStream with a fence streaming in fast', () => {
  it('catches up with a fence that comes in faster than its first lines were highlighted', async () => {
    // More lines a render than the catching up took on at first: left behind for good, the
    // fence showed plain to its end, and the render that closed it highlighted it all at once.
    const code = Array.from({ length: 900 }, (_, i) => `let v${i} = ${i} // line ${i}`).join('\n')
    const text = 'Intro.\n\n```js\n' + code + '\n```\n\nAfter.\n'
    await renderMarkdown(text)
    const stream = new MarkdownStream()
    const shown = new Shown()
    const lines = text.split('\n')
    const behind: boolean[] = []
    for (let at = 0; at < lines.length; at += 60) {
      const end = Math.min(lines.length, at + 60)
      shown.apply(await stream.append(lines.slice(at, end).join('\n') + (end < lines.length ? '\n' : '')))
      behind.push(stream.behind)
    }
    expect(behind[0]).toBe(true)
    expect(behind.slice(3)).not.toContain(true)
    shown.apply(await stream.update(text.trim(), true))
    expect(shown.html).toBe(await renderMarkdown(text.trim()))
  }, 120_000)
})
