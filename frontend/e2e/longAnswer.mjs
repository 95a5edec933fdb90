// A long Markdown answer with code fences, as a fast local model writes one, and its
// streaming by a fake Ollama server in small pieces at a steady pace.
import { ollamaLine } from './harness.mjs'

const samples = [
  ['js', 'function add(a, b) {\n  // the sum\n  return a + b\n}\n\nconsole.log(add(1, 2), `t ${3}`)'],
  ['python', 'def mean(xs):\n    """The mean."""\n    return sum(xs) / len(xs)\n\n\nprint(mean([1, 2, 3]))'],
  ['ts', 'interface Point { x: number; y: number }\n\nconst p: Point = { x: 1, y: 2 }\nexport default p'],
  ['bash', 'for f in *.txt; do\n  echo "$f"\ndone\n\nexit 0'],
  ['rust', 'fn main() {\n    let v = vec![1, 2, 3];\n    println!("{:?}", v);\n}'],
  ['json', '{\n  "name": "tolvar",\n  "items": [1, 2, 3],\n  "ok": true\n}'],
]

// About `bytes` of Markdown in `fences` sections, each with a heading, prose, a list and
// one fence, ending in a last paragraph that holds `sentinel`.
export function longAnswer(bytes, fences, sentinel = 'End of the answer.') {
  const per = Math.max(200, Math.floor(bytes / fences))
  const sections = []
  for (let i = 0; i < fences; i++) {
    const [lang, code] = samples[i % samples.length]
    let prose = `## Section ${i + 1}\n\nThis part explains **step ${i + 1}** with a [link](https://example.org/${i}) and \`inline code\`.\n\n- first point\n- second point\n\n`
    let body = ''
    while (prose.length + body.length + code.length + 20 < per) body += code + '\n\n'
    sections.push(prose + '```' + lang + '\n' + (body + code).trimEnd() + '\n```\n\n')
  }
  return sections.join('') + sentinel + '\n'
}

// Streams `text` to `res` as Ollama lines of `size` characters, `perSecond` of them a
// second, kept to the clock rather than to each timer. Returns when the last piece is
// written (`lastAt`, Date.now()) after which the closing line follows.
export async function streamAnswer(res, model, text, { size = 20, perSecond = 100 } = {}) {
  res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
  const start = Date.now()
  let i = 0
  for (let at = 0; at < text.length; ) {
    const due = start + (i * 1000) / perSecond
    const wait = due - Date.now()
    if (wait > 0) await new Promise((ok) => setTimeout(ok, wait))
    res.write(ollamaLine(model, text.slice(at, at + size), { done: false }))
    at += size
    i++
  }
  const lastAt = Date.now()
  res.end(ollamaLine(model, '', { done: true, done_reason: 'stop', prompt_eval_count: 3, eval_count: i }))
  return { lastAt, pieces: i }
}
