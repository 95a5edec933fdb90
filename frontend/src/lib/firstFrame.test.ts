import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { afterFirstFrame } from './firstFrame'

// Animation frames by hand: `frame()` runs those asked for so far, as the page's next frame.
let frames: FrameRequestCallback[] = []
function frame(): void {
  const due = frames
  frames = []
  for (const f of due) f(performance.now())
}

beforeEach(() => {
  vi.useFakeTimers()
  frames = []
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f))
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('afterFirstFrame', () => {
  it('starts at the first frame, not before, and once only', () => {
    const start = vi.fn()
    afterFirstFrame(start, 250)
    vi.advanceTimersByTime(10)
    expect(start).not.toHaveBeenCalled()
    frame()
    expect(start).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(1000)
    frame()
    expect(start).toHaveBeenCalledTimes(1)
  })

  it('starts after the longest wait when no frame comes', () => {
    const start = vi.fn()
    afterFirstFrame(start, 250)
    vi.advanceTimersByTime(249)
    expect(start).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(start).toHaveBeenCalledTimes(1)
    frame()
    vi.advanceTimersByTime(1000)
    expect(start).toHaveBeenCalledTimes(1)
  })

  it('starts at once in a hidden page, which draws no frames', () => {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden')
    const start = vi.fn()
    afterFirstFrame(start, 250)
    expect(start).toHaveBeenCalledTimes(1)
    expect(frames).toHaveLength(0)
  })
})
