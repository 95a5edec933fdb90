// A text that grows at its end, such as an answer streaming in. A string grown piece by piece
// is copied whole by the engine the first time anything reads it, and each copy lives on inside
// the next, longer one: a reader that reads a long answer at every render copies it every time
// and leaves the heap full of old copies. The pieces are noted as they come, so that a reader
// can take only what came after the point it has read to.
import { toRaw } from 'vue'

// The pieces cover the text from `start` to `length`.
type Log = { start: number; length: number; pieces: string[] }
const logs = new WeakMap<object, Log>()

// Notes that `piece` was added to the text of `owner`, which was `before` characters long.
export function noteGrowth(owner: object, before: number, piece: string): void {
  const key = toRaw(owner)
  let log = logs.get(key)
  if (!log || log.length !== before) {
    log = { start: before, length: before, pieces: [] }
    logs.set(key, log)
  }
  log.pieces.push(piece)
  log.length += piece.length
}

// What the text of `owner`, now `length` characters long, holds after its first `from`, when
// the noted pieces tell; undefined when they do not (the text was changed otherwise, or the
// pieces from there are gone), and the text itself must be read. Pieces before `from` are let
// go: one reader reads on from where it was.
export function grownSince(owner: object, length: number, from: number): string | undefined {
  const log = logs.get(toRaw(owner))
  if (!log || log.length !== length || from < log.start || from > length) return undefined
  let at = log.start
  let gone = 0
  while (gone < log.pieces.length && at + log.pieces[gone].length <= from) at += log.pieces[gone++].length
  if (gone) {
    log.pieces.splice(0, gone)
    log.start = at
  }
  if (!log.pieces.length) return ''
  const [first, ...rest] = log.pieces
  return first.slice(from - at) + rest.join('')
}
