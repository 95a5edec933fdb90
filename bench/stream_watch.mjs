// In-page watchers shared by the stream benches (page_stream.mjs, window_stream.mjs). Each is
// injected into the page by its source, so it reaches nothing outside itself.

// Key-to-frame times of the keys typed in `box`, pushed onto `keys`. Only typed keys count:
// text put in by a harness comes with no key.
export function watchKeys(box, keys) {
  let down = 0
  box.addEventListener('keydown', (e) => (down = e.timeStamp))
  box.addEventListener('input', () => {
    const at = down
    down = 0
    if (at) requestAnimationFrame(() => setTimeout(() => keys.push(performance.now() - at), 0))
  })
}

// Notes in `w` when the sentinel first shows in answer `a`, as text and as formatted text.
export function noteSentinel(w, a, sentinel, epoch) {
  if (!w.sentinelText && a.textContent.includes(sentinel)) w.sentinelText = epoch()
  if (!w.sentinelFormatted && [...a.querySelectorAll('[data-role="markdown"] p')].some((p) => p.textContent.includes(sentinel))) w.sentinelFormatted = epoch()
}

// The watchers' source, to put before a script that calls them.
export const watchersSource = `${watchKeys}\n${noteSentinel}\n`
