// The sanitised markup of finished text blocks, kept while their messages are far out of view
// and hold no elements: shown again, a block is put back from it in one step rather than
// rendered, highlighted and sanitised anew. Newest last, up to a budget of characters; a block
// whose markup has gone is rendered again from its text.
// `heights` are those of its code blocks as last laid out: put back, a block skipped out of
// sight takes the height it had rather than a guess, so its message keeps its height too.
export type Kept = { text: string; html: string; heights?: number[] }

const kept = new Map<object, Kept>()
const budget = 40_000_000
let size = 0

// The markup kept for `block` when it was made of the same text.
export function keptMarkup(block: object, text: string): Kept | undefined {
  const entry = kept.get(block)
  if (!entry || entry.text !== text) return undefined
  kept.delete(block)
  kept.set(block, entry)
  return entry
}

export function isKept(block: object): boolean {
  return kept.has(block)
}

export function keepHeights(block: object, heights: number[]): void {
  const entry = kept.get(block)
  if (entry) entry.heights = heights
}

export function keepMarkup(block: object, text: string, html: string): void {
  forgetMarkup(block)
  kept.set(block, { text, html })
  size += html.length
  for (const [old, entry] of kept) {
    if (size <= budget) break
    kept.delete(old)
    size -= entry.html.length
  }
}

export function forgetMarkup(block: object): void {
  const entry = kept.get(block)
  if (!entry) return
  kept.delete(block)
  size -= entry.html.length
}
