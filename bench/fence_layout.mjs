// Laying out a code fence that an answer streams into, with the page's own stylesheet (from
// frontend/dist): lines are added to a highlighted fence a few at a time, below earlier fences,
// and each addition is laid out, as a streaming answer is; once with the fence inside a
// streaming answer and once inside a finished one, in the same run. The time is that of adding
// and laying out only, without the frame's paint.
//   node bench/fence_layout.mjs [lines, default 600]
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser } from '../frontend/e2e/harness.mjs'

const lines = Number(process.argv[2] ?? 600)
const assets = new URL('../frontend/dist/assets/', import.meta.url).pathname
const css = readdirSync(assets)
  .filter((f) => f.startsWith('index-') && f.endsWith('.css'))
  .map((f) => readFileSync(join(assets, f), 'utf8'))
  .join('\n')
if (!css.includes('data-lines')) {
  console.error('build the page first (cd frontend && npm run build)')
  process.exit(2)
}

const browser = await launchBrowser()
async function measure(streaming) {
  const page = await browser.context.newPage()
  await page.setContent(`<style>${css}</style><div id="list" style="height: 800px; overflow-y: auto"><div class="chat-text-block"><div class="tolvar-markdown" id="area"></div></div></div>`)
  const out = await page.evaluate(async ({ lines, streaming }) => {
    const colors = ['#F97583', '#E1E4E8', '#B392F0', '#9ECBFF', '#6A737D']
    const line = (i) => (i % 7 === 3 ? '<span class="line"></span>' : `<span class="line">${Array.from({ length: 6 }, (_, k) => `<span style="color:${colors[(i + k) % 5]}">tok${k}_${i} </span>`).join('')}</span>`)
    const pre = (body) => `<div class="code-block-wrapper relative"${streaming ? ' data-lines' : ''}><pre class="shiki github-dark language-js" style="background-color: #24292e; border-radius: 8px; padding: 1em; margin: 1em 0; overflow-x: auto;"><code class="code-lines">${body}</code></pre></div>`
    const area = document.getElementById('area')
    const list = document.getElementById('list')
    let html = ''
    for (let s = 0; s < 10; s++) html += `<h2>Section ${s}</h2><p>Prose ${s}.</p>` + pre(Array.from({ length: 300 }, (_, i) => line(i)).join('\n') + '\n<span class="line"></span>')
    area.innerHTML = html + pre('')
    const code = area.lastElementChild.querySelector('code')
    const t = document.createElement('template')
    const times = []
    const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()))
    for (let i = 0; i < lines; i += 3) {
      // A frame between additions, as between renders: what is in sight is laid out then.
      await frame()
      t.innerHTML = (i ? '\n' : '') + [line(i), line(i + 1), line(i + 2)].join('\n')
      const start = performance.now()
      code.append(t.content)
      void area.offsetHeight
      list.scrollTop = list.scrollHeight
      times.push(performance.now() - start)
    }
    const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length
    const tenth = Math.max(1, Math.floor(times.length / 10))
    return { first: mean(times.slice(0, tenth)), last: mean(times.slice(-tenth)), height: area.lastElementChild.querySelector('pre').getBoundingClientRect().height }
  }, { lines, streaming })
  await page.close()
  return out
}
try {
  const finished = await measure(false)
  const streaming = await measure(true)
  const f = (v) => `${v.toFixed(2)} ms`
  console.log(`a fence growing to ${lines} lines, 3 lines an addition, laid out after each:`)
  console.log(`  as one run of text (finished answer): first tenth ${f(finished.first)}, last tenth ${f(finished.last)} an addition`)
  console.log(`  a box a line (streaming answer):      first tenth ${f(streaming.first)}, last tenth ${f(streaming.last)} an addition`)
  console.log(`  last tenth, streaming / finished: ${(streaming.last / finished.last).toFixed(2)}x; fence height ${finished.height} / ${streaming.height} px`)
} finally {
  await browser.close()
}
