// In-page watchers shared by the stream benches (page_stream.mjs, window_stream.mjs). Each is
// injected into the page by its source, so it reaches nothing outside itself.

// Key-to-frame times of the keys typed in `box`, pushed onto `keys`. Only typed keys count:
// text put in by a harness comes with no key. Keys slower than 100 ms also go onto `slow`, if
// given, as [when the key went down (epoch ms), its time], to tell when in the stream they were.
// A box given by its selector is looked for as each key comes: a new conversation has a new one.
export function watchKeys(box, keys, slow, shown) {
  let down = 0
  const ours = (e) => (typeof box === 'string' ? !!e.target?.matches?.(box) : e.target === box)
  // WebKitGTK's key times can lie a few ms ahead of the page's clock: never after now.
  document.addEventListener('keydown', (e) => ours(e) && (down = Math.min(e.timeStamp, performance.now())), true)
  document.addEventListener('input', (e) => {
    if (!ours(e)) return
    const at = down
    down = 0
    if (!at) return
    requestAnimationFrame(() =>
      setTimeout(() => {
        const now = performance.now()
        const took = now - at
        keys.push(took)
        if (slow && took > 100) slow.push([Math.round(performance.timeOrigin + at), Math.round(took)])
        // When each key's frame came (epoch ms), for a driver that knows when it sent the key.
        shown?.push(Math.round(performance.timeOrigin + now))
      }, 0),
    )
  }, true)
}

// Notes in `w` when the sentinel first shows in answer `a`, as text and as formatted text.
// The sentinel ends the answer, so only its end is read: reading all of a long answer (its
// text, every paragraph) as often as the watchers look costs the page more than its renders.
// The bench's answer is one text block, whose area comes first: found without a walk of it all.
export function noteSentinel(w, a, sentinel, epoch) {
  const area = a.querySelector('[data-role="markdown"], [data-role="plain"]')
  if (!area) return
  const formatted = area.dataset.role === 'markdown'
  const end = formatted ? area.lastElementChild : area.lastChild
  const text = end?.textContent ?? ''
  if (!text.includes(sentinel)) return
  if (!w.sentinelText) w.sentinelText = epoch()
  if (!w.sentinelFormatted && formatted && end.tagName === 'P') w.sentinelFormatted = epoch()
}

// The watchers' source, to put before a script that calls them.
export const watchersSource = `${watchKeys}\n${noteSentinel}\n`
