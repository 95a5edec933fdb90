// Each step of the grammars' work on the page's thread (made ready, given to the highlighter, a
// fence shown plain put in again highlighted) leaves a measure on the page's timeline
// ("tolvar-grammar", its detail what it was), for the benches to set beside the page's holds.
let measures = 0
export function measureGrammarWork(start: number, what: string): void {
  try {
    if (++measures % 1000 === 0) performance.clearMeasures('tolvar-grammar')
    performance.measure('tolvar-grammar', { start, duration: performance.now() - start, detail: what })
  } catch {
    // A timeline without user measures shows none.
  }
}
