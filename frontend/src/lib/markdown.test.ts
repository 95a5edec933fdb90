// @vitest-environment jsdom
// DOMPurify needs a complete DOM; happy-dom lets some attributes through.
import { describe, expect, it, vi } from 'vitest'
import { highlightFence, renderMarkdown, sanitizeHtml } from './markdown'

function dom(html: string): HTMLElement {
  const div = document.createElement('div')
  div.innerHTML = html
  return div
}

describe('renderMarkdown', () => {
  it('renders formatting, bare links and typographic quotes', async () => {
    const html = await renderMarkdown('**bold** and "quoted" -- see https://example.org/a')
    const root = dom(html)
    expect(root.querySelector('strong')?.textContent).toBe('bold')
    expect(root.textContent).toContain('“quoted”')
    const link = root.querySelector('a')
    expect(link?.getAttribute('href')).toBe('https://example.org/a')
    expect(link?.getAttribute('rel')).toBe('noopener noreferrer')
  })

  it('highlights a fence of a loaded language and marks plain and unknown fences', async () => {
    const root = dom(await renderMarkdown('```python\ndef f(): pass\n```\n\n```\nplain <b>\n```'))
    const [py, plain] = Array.from(root.querySelectorAll('pre'))
    expect([...py.classList]).toEqual(['shiki', 'github-dark', 'language-python'])
    expect(py.getAttribute('style')).toContain('background-color: #24292e')
    expect(py.querySelectorAll('span[class^="token-"]').length).toBeGreaterThan(1)
    expect([...plain.classList]).toEqual(['shiki', 'github-dark'])
    expect(plain.getAttribute('style')).toContain('background-color: #2d333b')
    expect(plain.textContent).toContain('plain <b>')

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const unknown = dom(await renderMarkdown('```cobol\nDISPLAY "<x>".\n```')).querySelector('pre')!
    expect(warn.mock.calls[0][0]).toBe('Failed to highlight code block:')
    expect([...unknown.classList]).toEqual(['shiki', 'github-dark'])
    expect(unknown.querySelector('code')?.textContent).toBe('DISPLAY "<x>".\n')
    expect(unknown.querySelector('x')).toBeNull()
  })
})

describe('sanitizer', () => {
  it.each([
    ['script', '<script>window.pwned = 1</script>ok', 'script'],
    ['event handler', '<img src="x" onerror="window.pwned = 1">', '[onerror]'],
    ['svg handler', '<svg><g onload="window.pwned=1"></g></svg>', '[onload]'],
    ['style element', '<style>body{display:none}</style>', 'style'],
    ['form', '<form action="https://evil.example"><input name="q"></form>', 'form, input'],
    ['link and meta and base', '<link rel="stylesheet" href="x.css"><meta http-equiv="refresh" content="0"><base href="https://evil.example/">', 'link, meta, base'],
    ['frame and object', '<iframe src="https://evil.example"></iframe><object data="x"></object><embed src="x">', 'iframe, object, embed'],
    ['script address', '<a href="javascript:alert(1)">x</a>', 'a[href]'],
  ])('removes %s', async (_name, input, selector) => {
    const root = dom(await renderMarkdown(input))
    expect(root.querySelectorAll(selector).length).toBe(0)
    expect((window as { pwned?: number }).pwned).toBeUndefined()
  })

  it('keeps ordinary markup and renames ids that could shadow the page\'s own', async () => {
    const root = dom(await sanitizeHtml('<p id="app" name="tabs"><em>x</em></p><img id="frame" src="data:image/png;base64,AA==" alt="a">'))
    expect(root.querySelector('em')?.textContent).toBe('x')
    expect(root.querySelector('p')?.id).toBe('user-content-app')
    expect(root.querySelector('img')?.id).toBe('user-content-frame')
    expect(root.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,AA==')
  })
})

describe('highlighted fences among markup from outside', () => {
  const longFence = '```js\n' + Array.from({ length: 400 }, (_, i) => `const v${i} = f(${i}, "<b>${i}</b>") // note ${i}`).join('\n') + '\n```'
  // Raw markup that leaves an attribute open across a fence puts the fence inside its value.
  const texts: [name: string, text: string][] = [
    ['markup around a fence', '<img src="x" onerror="window.pwned = 1">\n\n' + longFence + '\n\n<b onclick="x()">after</b><script>window.pwned = 2</script>'],
    ['code that reads as markup', '```html\n</code></pre><img src=x onerror="window.pwned = 3"><script>window.pwned = 4</script>\n```'],
    ['an attribute left open across a fence', '<div title="x\n\n```js\nconst a = 1 onmouseover=alert(1) <img src=x onerror=alert(2)>\n```\n\n<div id="y" onclick="x()">z</div>'],
    ['a fence in a list and a quote', '- item\n\n  ```py\n  print("<i>")\n  ```\n\n> ```bash\n> echo "<script>x</script>"\n> ```'],
  ]

  it.each(texts)('%s: nothing that runs is left, and sanitising again changes nothing', async (_name, text) => {
    const html = await renderMarkdown(text)
    const root = dom(html)
    const handlers = [...root.querySelectorAll('*')].flatMap((el) => [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name))
    expect(handlers).toEqual([])
    expect(root.querySelectorAll('script, img[onerror]').length).toBe(0)
    expect(dom(await sanitizeHtml(html)).innerHTML).toBe(root.innerHTML)
    expect((window as { pwned?: number }).pwned).toBeUndefined()
  })

  it('shows the code of fences as text, highlighted', async () => {
    const root = dom(await renderMarkdown(texts[1][1] + '\n\n' + longFence))
    const [html, js] = [...root.querySelectorAll('pre.shiki')]
    expect(html.querySelector('code')!.textContent!.trimEnd()).toBe('</code></pre><img src=x onerror="window.pwned = 3"><script>window.pwned = 4</script>')
    expect(js.querySelectorAll('.line').length).toBeGreaterThanOrEqual(400)
    expect(js.querySelectorAll('.line > span[class^="token-"]').length).toBeGreaterThan(1000)
  })

  it("leaves the highlighter's tokens unwalked by the sanitiser", async () => {
    const DOMPurify = (await import('dompurify')).default
    await renderMarkdown('warm up')
    let walked = 0
    DOMPurify.addHook('uponSanitizeElement', () => void walked++)
    try {
      await renderMarkdown('Before.\n\n' + longFence + '\n\nAfter.')
    } finally {
      DOMPurify.removeHook('uponSanitizeElement')
    }
    expect(walked).toBeLessThan(50)
  })
})

describe('highlightFence', () => {
  it.each([
    ['cpp', Array.from({ length: 150 }, (_, i) => (i % 40 === 3 ? '/* a comment\n   that spans */' : `int v${i} = f("<${i}>"); // line ${i}`)).join('\n') + '\n'],
    ['python', 'def f():\n    """doc\n' + 'still doc\n'.repeat(70) + '    """\n    return 1\n'],
    ['cobol', 'DISPLAY "<x>".\n'],
    ['', 'plain <b>\n'],
  ])('gives a %s fence the markup a render of it has, however long', async (language, code) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const rendered = await renderMarkdown('```' + language + '\n' + code + '```\n')
    expect((await highlightFence(code, language)) + '\n').toBe(rendered)
  })
})
