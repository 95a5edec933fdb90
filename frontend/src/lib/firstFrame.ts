// Runs `start` once, at the page's first animation frame, the one that draws the page as it
// stands: work that `start` only sets going (a fetch of code, say) travels while that frame is
// drawn, and what comes of it runs in tasks after it, so after the frame. A page that draws no
// frames, hidden or in a window not shown yet, would never get there: it starts at once when
// hidden, and after `latestMs` at most.
export function afterFirstFrame(start: () => void, latestMs = 250): void {
  let started = false
  const go = (): void => {
    if (started) return
    started = true
    start()
  }
  if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return go()
  requestAnimationFrame(go)
  setTimeout(go, latestMs)
}
