// Runs `start` once, after the page has shown its first frame: at the first animation frame, once
// that frame is drawn (a task after it). A page that draws no frames, hidden or in a window not
// shown yet, would never get there: it starts at once when hidden, and after `latestMs` at most.
export function afterFirstFrame(start: () => void, latestMs = 250): void {
  let started = false
  const go = (): void => {
    if (started) return
    started = true
    start()
  }
  if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return go()
  requestAnimationFrame(() => setTimeout(go, 0))
  setTimeout(go, latestMs)
}
