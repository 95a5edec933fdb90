// The sanitised markup of finished text blocks, kept while their messages are far out of view
// and hold no elements: shown again, a block is put back from it rather than rendered,
// highlighted and sanitised anew. Newest last, up to a budget of characters; a block whose
// markup has gone is rendered again from its text.
// `parts` are its top-level blocks' markup, in order, so that it can be put back a few at a
// time. `sizes`, once it has been laid out, are the height of the whole and of each of its code
// blocks: put back, a code block skipped out of sight takes the height it had rather than a
// guess, and the whole keeps its height while its parts come in.
export type Kept = { text: string; parts: string[]; sizes?: { height: number; blocks: number[] } }

const kept = new Map<object, Kept>()
const budget = 40_000_000
let size = 0

const length = (entry: Kept) => entry.parts.reduce((n, p) => n + p.length, 0)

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

export function keepSizes(block: object, sizes: Kept['sizes']): void {
  const entry = kept.get(block)
  if (entry) entry.sizes = sizes
}

export function keepMarkup(block: object, text: string, parts: string[]): void {
  forgetMarkup(block)
  const entry = { text, parts }
  kept.set(block, entry)
  size += length(entry)
  for (const [old, entry] of kept) {
    if (size <= budget) break
    kept.delete(old)
    size -= length(entry)
  }
}

export function forgetMarkup(block: object): void {
  const entry = kept.get(block)
  if (!entry) return
  kept.delete(block)
  size -= length(entry)
}
