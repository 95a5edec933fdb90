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

// C++, whose grammar is the largest the page loads.
const cpp = [
  'cpp',
  '#include <vector>\n#define SQUARE(x) ((x) * (x))\ntemplate <typename T>\nclass Box : public Base<T> {\n public:\n  explicit Box(T v) : v_(std::move(v)) {}\n  const T& get() const noexcept { return v_; }\n private:\n  T v_;\n};\n\nint main(int argc, char** argv) {\n  std::vector<int> xs{1, 2, 3};\n  for (auto x : xs) printf("%d\\n", x);  // each\n  return 0;\n}',
]

// About `bytes` of Markdown in `fences` sections, each with a heading, prose, a list and
// one fence, ending in a last paragraph that holds `sentinel`. With `cppFirst`, the fences
// start with C++ and take it in turn with the others.
export function longAnswer(bytes, fences, sentinel = 'End of the answer.', { cppFirst = false } = {}) {
  const per = Math.max(200, Math.floor(bytes / fences))
  const sections = []
  const kinds = cppFirst ? [cpp, ...samples] : samples
  for (let i = 0; i < fences; i++) {
    const [lang, code] = kinds[i % kinds.length]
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
