import { describe, expect, it, vi } from 'vitest'
import { settleCodeLines } from './markdownDom'
import { untilSettled } from '../test/limits'

// An area with fences of the given line counts, each laid out a box a line.
function area(...counts: number[]): HTMLElement {
  const root = document.createElement('div')
  for (const n of counts) {
    const lines = Array.from({ length: n }, (_, i) => `<span class="line">l${i}</span>`).join('\n')
    root.insertAdjacentHTML('beforeend', `<p>x</p><div class="code-block-wrapper relative" data-lines=""><pre><code class="code-lines">${lines}</code></pre></div>`)
  }
  return root
}
const marked = (root: HTMLElement) => root.querySelectorAll('[data-lines]').length

describe('turning code laid out a box a line back into runs of text', () => {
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
    // Some fences were left for a later step: not all turned back in one.
    expect(steps.some((n) => n > 0 && n < 4)).toBe(true)
    expect(root.innerHTML).not.toContain('data-lines')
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
