import { describe, expect, it, vi } from 'vitest'
import { appendLines, lastCodeNodes, settleCodeLines, wrapCodeBlocks } from './markdownDom'
import { untilSettled } from '../test/limits'

// An area with fences of the given line counts, each as a streaming answer leaves it.
function area(...counts: number[]): HTMLElement {
  const root = document.createElement('div')
  for (const n of counts) {
    const lines = Array.from({ length: n }, (_, i) => `<span class="line">l${i}</span>`).join('\n')
    root.insertAdjacentHTML('beforeend', `<p>x</p><div class="code-block-wrapper relative" data-lines=""><pre><code class="code-lines">${lines}</code></pre></div>`)
  }
  return root
}
const marked = (root: HTMLElement) => root.querySelectorAll('[data-lines]').length

describe("letting a finished answer's fences be skipped out of sight", () => {
  it('goes a few fences a step, the rest left for later steps, and ends with none marked', async () => {
    const root = area(200, 200, 200, 50)
    const done = vi.fn()
    const steps: number[] = []
    const watch = () => {
      steps.push(marked(root))
      if (!done.mock.calls.length) setTimeout(watch, 0)
    }
    settleCodeLines(root, done)
    expect(marked(root)).toBe(4)
    watch()
    await vi.waitFor(() => expect(done).toHaveBeenCalledTimes(1), untilSettled)
    expect(marked(root)).toBe(0)
    // Some fences were left for a later step: not all in one.
    expect(steps.some((n) => n > 0 && n < 4)).toBe(true)
    expect(root.innerHTML).not.toContain('data-lines')
  })

  it("lets a long fence's chunks be skipped a few a step, before the fence itself", async () => {
    const template = document.createElement('template')
    template.innerHTML = `<pre class="shiki github-dark"><code>${Array.from({ length: 1000 }, (_, i) => `<span class="line">l${i}</span>`).join('\n')}</code></pre>`
    wrapCodeBlocks(template.content, true)
    const root = document.createElement('div')
    root.append(template.content)
    const chunks = root.querySelectorAll('.code-chunk').length
    const done = vi.fn()
    // [chunks that may be skipped, the fence still marked], as each step leaves them.
    const seen = new Set<string>()
    const watch = () => {
      seen.add(`${root.querySelectorAll('.code-chunk[data-skip]').length} ${marked(root)}`)
      if (!done.mock.calls.length) setTimeout(watch, 0)
    }
    settleCodeLines(root, done)
    watch()
    await vi.waitFor(() => expect(done).toHaveBeenCalledTimes(1), untilSettled)
    watch()
    const steps = [...seen].map((s) => s.split(' ').map(Number))
    // The last chunk, where lines were written, is no block and is never skipped.
    expect(steps.at(-1)).toEqual([chunks - 1, 0])
    expect(steps.filter(([n, fence]) => n > 0 && n < chunks - 1 && fence === 1).length).toBeGreaterThanOrEqual(2)
    expect(steps.some(([n, fence]) => n < chunks - 1 && fence === 0)).toBe(false)
  })

  // Each selector query walks all it is asked of: the elements below the element it is asked on.
  async function settleWalks(fences: number, lines: number): Promise<number> {
    const template = document.createElement('template')
    const code = Array.from({ length: lines }, (_, i) => `<span class="line"><span>a</span><span>b${i}</span></span>`).join('\n')
    template.innerHTML = `<pre class="shiki github-dark"><code>${code}</code></pre>`.repeat(fences)
    wrapCodeBlocks(template.content, true)
    const root = document.createElement('div')
    root.append(template.content)
    let walked = 0
    const all = Element.prototype.querySelectorAll
    const one = Element.prototype.querySelector
    const count = (el: Element) => all.call(el, '*').length
    const spies = [
      vi.spyOn(Element.prototype, 'querySelectorAll').mockImplementation(function (this: Element, s: string) {
        walked += count(this)
        return all.call(this, s)
      }),
      vi.spyOn(Element.prototype, 'querySelector').mockImplementation(function (this: Element, s: string) {
        walked += count(this)
        return one.call(this, s)
      }),
    ]
    try {
      const done = vi.fn()
      settleCodeLines(root, done, 5)
      await vi.waitFor(() => expect(done).toHaveBeenCalledTimes(1), untilSettled)
    } finally {
      spies.forEach((s) => s.mockRestore())
    }
    expect(root.querySelectorAll('[data-lines]').length).toBe(0)
    return walked
  }

  it('does work linear in the answer: four times the code, about four times the walking', async () => {
    const small = await settleWalks(2, 600)
    const large = await settleWalks(8, 600)
    const long = await settleWalks(2, 2400)
    expect(large / small).toBeLessThan(6)
    expect(long / small).toBeLessThan(6)
  })

  it('is done at once when nothing is marked, and never when stopped first', async () => {
    const done = vi.fn()
    settleCodeLines(area(), done)
    expect(done).toHaveBeenCalledTimes(1)

    const root = area(500, 500)
    const stopped = vi.fn()
    const stop = settleCodeLines(root, stopped, 5)
    stop()
    await new Promise((ok) => setTimeout(ok, 50))
    expect(stopped).not.toHaveBeenCalled()
    expect(marked(root)).toBe(2)
  })

  it('takes no step while the user types or scrolls, and goes on once they pause', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] })
    try {
      const root = area(300, 300, 300)
      const done = vi.fn()
      window.dispatchEvent(new Event('keydown'))
      settleCodeLines(root, done)
      // Keys and turns of the wheel, one every 150 ms for three seconds.
      for (let i = 0; i < 20; i++) {
        vi.advanceTimersByTime(150)
        window.dispatchEvent(new Event(['keydown', 'wheel', 'pointerdown'][i % 3]))
      }
      expect(marked(root)).toBe(3)
      vi.advanceTimersByTime(5000)
      expect(done).toHaveBeenCalledTimes(1)
      expect(marked(root)).toBe(0)
    } finally {
      vi.useRealTimers()
      // The page's clock again for the last key, which the fake one left far ahead.
      window.dispatchEvent(new Event('keydown'))
    }
  })

  it('still finishes when no frame comes', async () => {
    const raf = vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0)
    try {
      const root = area(400, 400, 400)
      const done = vi.fn()
      settleCodeLines(root, done, 5)
      await vi.waitFor(() => expect(done).toHaveBeenCalledTimes(1), untilSettled)
      expect(marked(root)).toBe(0)
    } finally {
      raf.mockRestore()
    }
  })
})

describe('the code of a streaming answer in chunks of lines', () => {
  const lines = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `<span class="line">l${from + i}</span>`).join('\n')
  const fragment = (html: string) => {
    const t = document.createElement('template')
    t.innerHTML = html
    return t.content
  }
  // Each chunk's text, breaks shown.
  const chunks = (code: Element) => Array.from(code.children).map((c) => (c.className === 'code-chunk' ? c.textContent : `!${c.tagName}`))

  it('cuts a fence into chunks whose breaks stay with the line before, its text unchanged', () => {
    const html = `<pre class="shiki github-dark"><code class="code-lines">${lines(0, 70)}</code></pre>`
    const root = fragment(html)
    wrapCodeBlocks(root, true)
    const code = root.querySelector('code')!
    const all = chunks(code)
    expect(all.length).toBe(3)
    expect(all.every((c) => !c!.startsWith('\n'))).toBe(true)
    expect(all[0]!.endsWith('l31\n')).toBe(true)
    expect(code.textContent).toBe(fragment(html).querySelector('code')!.textContent)
    expect(root.querySelector('.code-block-wrapper')!.hasAttribute('data-lines')).toBe(true)
    // Outside a streaming answer a fence is left whole.
    const whole = fragment(html)
    wrapCodeBlocks(whole)
    expect(whole.querySelector('code')!.children[0].className).toBe('line')
  })

  it('adds lines to the last chunk until it is full, and the line being written to it however full', () => {
    const root = fragment(`<pre class="shiki github-dark"><code class="code-lines">${lines(0, 30)}</code></pre>`)
    wrapCodeBlocks(root, true)
    const code = root.querySelector('code')!
    appendLines(code, fragment('\n' + lines(30, 33)))
    expect(chunks(code).length).toBe(2)
    expect(code.children[0].childElementCount).toBe(32)
    const writing = fragment('\n<span class="line">l3</span>')
    const after = Array.from(writing.childNodes)
    for (let i = 0; i < 40; i++) appendLines(code, fragment('\n' + lines(33 + i, 34 + i)))
    appendLines(code, writing, Infinity)
    expect(code.lastElementChild!.lastChild).toBe(after[1])
    expect(lastCodeNodes(code, 2)).toEqual(after)
    expect(code.textContent).toBe(fragment(lines(0, 73) + '\n<span class="line">l3</span>').textContent)
    // Code that is not cut into chunks takes the lines as they come.
    const plain = document.createElement('code')
    appendLines(plain, fragment(lines(0, 40)))
    expect(plain.childElementCount).toBe(40)
  })
})
