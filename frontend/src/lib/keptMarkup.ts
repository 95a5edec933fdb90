// The sanitised markup of finished text blocks, kept while their messages are far out of view
// and hold no elements: shown again, a block is put back from it rather than rendered,
// highlighted and sanitised anew. Newest last, up to a budget of bytes; a block whose markup
// has gone is rendered again from its text.
// `parts` are its top-level blocks' markup, in order, so that it can be put back a few at a
// time.
export type Kept = { text: string; parts: string[]; bytes: number }

// The height of a finished block as last laid out, and of each of its code blocks: shown again,
// a code block skipped out of sight takes the height it had rather than a guess, and the whole
// keeps its height while its parts come in. Kept while the block lives, apart from its markup:
// a block whose markup has gone is rendered anew, and at a guess its code blocks pulled what
// was below them by thousands of pixels (messages are not skipped whole).
export type Sizes = { height: number; blocks: number[] }
const sizes = new WeakMap<object, { text: string; sizes: Sizes }>()

const kept = new Map<object, Kept>()
// Some 25 long answers with code (50 KB of text is 600 KB of markup). All that is kept lives
// long, and WebKit's script heap is collected whole only once it has grown by as much again
// as lives in it: the more it holds, the longer what a page lets go waits to be freed.
const budget = 16_000_000
let size = 0

// The bytes a text takes in the engines: one a character, or two for all of it once it holds
// one past Latin-1.
const wide = /[^\u0000-\u00ff]/
const bytes = (text: string) => (wide.test(text) ? 2 : 1) * text.length

// The markup kept for `block` when it was made of the same text.
export function keptMarkup(block: object, text: string): Kept | undefined {
  const entry = kept.get(block)
  if (!entry || entry.text !== text) return undefined
  kept.delete(block)
  kept.set(block, entry)
  return entry
}

export function keepSizes(block: object, text: string, laidOut: Sizes): void {
  sizes.set(block, { text, sizes: laidOut })
}

// The sizes kept for `block` when it was made of the same text.
export function keptSizes(block: object, text: string): Sizes | undefined {
  const entry = sizes.get(block)
  return entry && entry.text === text ? entry.sizes : undefined
}

export function keepMarkup(block: object, text: string, parts: string[]): void {
  dropMarkup(block)
  const entry = { text, parts, bytes: parts.reduce((n, p) => n + bytes(p), 0) }
  kept.set(block, entry)
  size += entry.bytes
  for (const [old, entry] of kept) {
    if (size <= budget) break
    kept.delete(old)
    size -= entry.bytes
  }
}

function dropMarkup(block: object): void {
  const entry = kept.get(block)
  if (!entry) return
  kept.delete(block)
  size -= entry.bytes
}

// The block leaves the page for good: its markup and its sizes go.
export function forgetMarkup(block: object): void {
  dropMarkup(block)
  sizes.delete(block)
}
