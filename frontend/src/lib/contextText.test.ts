import { describe, expect, it } from 'vitest'
import { folderName, formatSize, highlightMarkdown, splitPatterns, summaryLine } from './contextText'

describe('context text helpers', () => {
  it('makes one plain line of a memory, cut at 80 characters', () => {
    expect(summaryLine('# Title\n**bold** _it_ `code` ~~x~~  ')).toBe('Title bold it code x')
    const long = 'a'.repeat(100)
    expect(summaryLine(long)).toBe(`${'a'.repeat(80)}...`)
    expect(summaryLine('a'.repeat(80))).toBe('a'.repeat(80))
  })

  it.each([
    [0, '0 B'],
    [500, '500.0 B'],
    [1536, '1.5 KB'],
    [1024 ** 2 * 3, '3.0 MB'],
    [1024 ** 5 * 2, '2048.0 TB'],
  ])('writes %d bytes as %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })

  it.each([
    ['/home/u/src', 'src'],
    ['relative', 'relative'],
    ['/home/u/', '/home/u/'],
  ])('names the folder %s as %s', (path, name) => {
    expect(folderName(path)).toBe(name)
  })

  it('keeps pattern lines as typed and drops blank ones', () => {
    expect(splitPatterns('a\n  \n b \r\n\n*.log')).toEqual(['a', ' b ', '*.log'])
  })

  it('colours marks without changing the characters, and escapes markup', () => {
    const text = '# Head\n- item **b** <script>\n1. one `x`\n```js\n*not* <b>\n```\n'
    const html = highlightMarkdown(text)
    expect(html).not.toContain('<script>')
    expect(html).not.toContain('<b>')
    expect(html).toContain('<span class="md-heading"># Head</span>')
    expect(html).toContain('<span class="md-list">-</span>')
    expect(html).toContain('<span class="md-bold">**b**</span>')
    expect(html).toContain('<span class="md-number">1.</span>')
    expect(html).toContain('<span class="md-fence-body">*not* &lt;b&gt;</span>')
    const shown = new DOMParser().parseFromString(`<pre>${html}</pre>`, 'text/html').body.textContent
    expect(shown).toBe(`${text} `)
  })
})
