// Turns a grammar's Oniguruma patterns into JavaScript ones away from the page's thread: the
// largest take 100 ms and more each. What comes back is plain data (see grammarRegex.ts).
import { convert } from './grammarRegex'

self.onmessage = (event: MessageEvent<{ id: number; sources: string[] }>) => {
  const { id, sources } = event.data
  self.postMessage({ id, converted: sources.map(convert) })
}
