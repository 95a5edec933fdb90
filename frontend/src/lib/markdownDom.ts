// What rendered Markdown areas do once they are in the page: links open in the system
// browser, highlighted code blocks get a copy button.
import { openURL } from '../bindings/runtime'
import { codeMarkerClasses } from './markdown'

const externalSchemes = /^(https?:|mailto:)/i

// A click (or middle click) on a link inside rendered markup never navigates the window itself.
export function openLinksOutside(event: MouseEvent): void {
  if (event.type === 'auxclick' && event.button !== 1) return
  const target = event.target as Element | null
  const link = target?.closest?.('a[href]') as HTMLAnchorElement | null
  if (!link) return
  event.preventDefault()
  const href = link.getAttribute('href') ?? ''
  if (externalSchemes.test(href)) openURL(href)
}

export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text)
      return
    } catch {
      // Fall back below when the page may not use the clipboard API.
    }
  }
  const area = document.createElement('textarea')
  area.value = text
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.appendChild(area)
  area.select()
  document.execCommand?.('copy')
  area.remove()
}

const codeSelector = `pre.${codeMarkerClasses.join('.')}`

function wrap(pre: HTMLElement): HTMLElement {
  const wrapper = document.createElement('div')
  wrapper.className = 'code-block-wrapper relative'
  pre.parentNode?.insertBefore(wrapper, pre)
  wrapper.appendChild(pre)
  return wrapper
}

// The code of a streaming answer goes into chunks of this many lines, each one run of text: a
// line added is laid out with the others of its chunk only, and once the answer is done its
// code stays as it is, with nothing to lay out again.
const linesPerChunk = 32
const chunkClass = 'code-chunk'

// Puts the nodes of `from` (a block's lines and the line breaks between them) at the end of
// the code element's chunks, a chunk begun for a line when the last one holds `limit` lines.
// A break stays in the chunk of the line before it: a chunk that began with one would show an
// empty line.
export function appendLines(code: Element, from: DocumentFragment, limit = linesPerChunk): void {
  if (!code.hasAttribute('data-chunks')) {
    code.append(from)
    return
  }
  const last = code.lastElementChild
  let chunk = last?.classList.contains(chunkClass) ? last : null
  let lines = chunk?.childElementCount ?? 0
  for (const node of Array.from(from.childNodes)) {
    if (!chunk || (node.nodeType === Node.ELEMENT_NODE && lines >= limit)) {
      chunk = document.createElement('span')
      chunk.className = chunkClass
      code.append(chunk)
      lines = 0
    }
    chunk.append(node)
    if (node.nodeType === Node.ELEMENT_NODE) lines++
  }
}

// The last `count` lines and breaks of a code element, in or out of chunks. Looked up from its
// end: this comes at every render of a streaming fence, however long it has grown.
export function lastCodeNodes(code: Element, count: number): ChildNode[] {
  const out: ChildNode[] = []
  for (let node = code.lastChild; node && out.length < count; node = node.previousSibling) {
    if (!(node instanceof Element && node.classList.contains(chunkClass))) {
      out.push(node)
      continue
    }
    for (let inner = node.lastChild; inner && out.length < count; inner = inner.previousSibling) out.push(inner)
  }
  return out.reverse()
}

// Puts the highlighted code blocks of markup not yet in the page into the wrappers their copy
// buttons go in later: moved into one once shown, a long block is laid out anew whole. With
// `lines`, a streaming answer's, the wrappers are never skipped out of sight (see
// settleCodeLines) and their code is cut into chunks (see appendLines).
export function wrapCodeBlocks(root: ParentNode, lines = false): void {
  for (const pre of Array.from(root.querySelectorAll<HTMLElement>(codeSelector))) {
    const parent = pre.parentElement
    const wrapper = parent?.classList.contains('code-block-wrapper') ? parent : wrap(pre)
    if (!lines) continue
    wrapper.setAttribute('data-lines', '')
    const code = pre.querySelector(':scope > code')
    if (!code || code.hasAttribute('data-chunks')) continue
    const all = document.createDocumentFragment()
    all.append(...Array.from(code.childNodes))
    code.setAttribute('data-chunks', '')
    appendLines(code, all)
  }
}

// When the user last pressed a key, a button or turned the wheel, anywhere in the page.
let lastInput = -Infinity
if (typeof window !== 'undefined') {
  for (const type of ['keydown', 'pointerdown', 'wheel']) {
    window.addEventListener(type, () => (lastInput = performance.now()), { capture: true, passive: true })
  }
}
// A block that may be skipped out of sight from now on is restyled whole in WebKit as it is
// skipped, some ms for every hundred lines. Taken in the frame that shows a key, a step would
// hold the key back as long, so none is taken until the user has paused this long.
const quietMs = 400

// Lines of code that become skippable per step: a long answer's fences all at once held the
// page for a second, and one long fence at once 50 to 150 ms.
const linesPerStep = 300

// A block is skipped out of sight at the size last recorded for it while shown, and on a loaded
// machine that can lag far behind a fence that grew as it streamed: skipped at the height of a
// few of its lines, it would pull up all below it. So a block becomes skippable at the height
// it has then (read for all of a step's blocks before any change), and goes back to the size
// recorded for it once it has been shown again.
const pinned = 'contain-intrinsic-block-size'
const unpinning = new WeakSet<HTMLElement>()
function pinHeights(root: HTMLElement, blocks: HTMLElement[]): void {
  pinSizes(root, blocks, blocks.map((block) => block.getBoundingClientRect().height))
}

// Blocks skipped out of sight at the heights given until they are shown (see pinHeights).
export function pinSizes(root: HTMLElement, blocks: HTMLElement[], heights: number[]): void {
  if (!unpinning.has(root)) {
    unpinning.add(root)
    const unpin = (event: Event) => {
      if (!(event as Event & { skipped?: boolean }).skipped) (event.target as HTMLElement).style?.removeProperty(pinned)
    }
    root.addEventListener('contentvisibilityautostatechange', unpin, true)
  }
  blocks.forEach((block, i) => block.style.setProperty(pinned, `${heights[i]}px`))
}

// The code blocks of rendered markup that may be skipped out of sight, each on its own.
export function skippableBlocks(root: HTMLElement | DocumentFragment): HTMLElement[] {
  return Array.from(root.children).filter((el): el is HTMLElement => el instanceof HTMLElement && (el.tagName === 'PRE' || el.classList.contains('code-block-wrapper')))
}

// The heights of a finished area and of its code blocks as last laid out, told after each layout
// (see watchHeights). An answer going far out of view is noted at these: read from the page then,
// each block just skipped out of sight with its message was laid out again for the read alone,
// 15 to 40 ms a fence in WebKit, for an answer about to be taken out of the page.
const heights = new WeakMap<Element, number>()
const watched = new WeakMap<HTMLElement, Element[]>()
const heightWatch =
  typeof ResizeObserver === 'undefined'
    ? undefined
    : new ResizeObserver((entries) => {
        // Nothing shown is 0 high: such a report is of a box out of the layout (skipped with
        // its message), whose height is the one before.
        for (const e of entries) {
          const height = e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height
          if (height > 0) heights.set(e.target, height)
        }
      })

// Watches one element's height as laid out (see laidOutHeight).
export function watchHeight(el: Element): void {
  heightWatch?.observe(el)
}

export function unwatchHeight(el: Element): void {
  heightWatch?.unobserve(el)
}

// The element's height as last laid out, once a layout has told it.
export function laidOutHeight(el: Element): number | undefined {
  return heights.get(el)
}

// Watches the heights of root and of its code blocks as they are now.
export function watchHeights(root: HTMLElement): void {
  if (!heightWatch) return
  unwatchHeights(root)
  const els = [root, ...skippableBlocks(root)]
  for (const el of els) heightWatch.observe(el)
  watched.set(root, els)
}

export function unwatchHeights(root: HTMLElement): void {
  for (const el of watched.get(root) ?? []) heightWatch?.unobserve(el)
  watched.delete(root)
}

// The height of root and those of its code blocks as last laid out, if all of them were.
export function laidOutHeights(root: HTMLElement): { height: number; blocks: number[] } | undefined {
  const height = heights.get(root)
  if (height === undefined) return undefined
  const blocks: number[] = []
  for (const block of skippableBlocks(root)) {
    const h = heights.get(block)
    if (h === undefined) return undefined
    blocks.push(h)
  }
  return { height, blocks }
}

// What becomes skippable, in order: a fence's chunks, then the fence with the lines left in it.
type SettleItem = { block: HTMLElement; chunk: boolean; lines: number }

// Listed once for a settling: read again at every step, a long answer's lines were counted
// once a step, and the settling cost grew with the square of the answer.
function settleItems(root: HTMLElement): SettleItem[] {
  const items: SettleItem[] = []
  for (const wrapper of Array.from(root.querySelectorAll<HTMLElement>('.code-block-wrapper[data-lines]'))) {
    const code = wrapper.firstElementChild instanceof HTMLPreElement ? wrapper.firstElementChild.querySelector(':scope > code') : null
    let left = 0
    if (code?.hasAttribute('data-chunks')) {
      const last = code.lastElementChild
      for (let chunk = code.firstElementChild; chunk; chunk = chunk.nextElementSibling) {
        if (!chunk.classList.contains(chunkClass)) {
          if (chunk.classList.contains('line')) left++
          continue
        }
        // Its chunks first: one skipped costs its own lines, the fence then only what is left.
        const lines = chunk.childElementCount
        if (chunk.hasAttribute('data-skip')) continue
        if (chunk === last) left += lines
        else items.push({ block: chunk as HTMLElement, chunk: true, lines })
      }
    } else if (code) {
      left = code.childElementCount
    }
    items.push({ block: wrapper, chunk: false, lines: left })
  }
  return items
}

// Lets the code blocks of a finished answer under root be skipped out of sight, a few chunks
// of their lines at a time and then each block, one step a frame (or after `wait` ms when no
// frame comes, the page out of sight) while the user is not typing or scrolling; calls done
// once none is left. Returns a function that stops it.
export function settleCodeLines(root: HTMLElement, done: () => void, wait = 250): () => void {
  let frame = 0
  let timer: ReturnType<typeof setTimeout> | undefined
  let stopped = false
  let items: SettleItem[] | undefined
  let at = 0
  const stop = () => {
    stopped = true
    cancelAnimationFrame(frame)
    clearTimeout(timer)
  }
  const step = () => {
    cancelAnimationFrame(frame)
    clearTimeout(timer)
    if (stopped) return
    items ??= settleItems(root)
    const left = at < items.length
    const busy = quietMs - (performance.now() - lastInput)
    if (left && busy > 0) {
      timer = setTimeout(next, busy)
      return
    }
    const blocks: HTMLElement[] = []
    let lines = 0
    while (at < items.length && lines < linesPerStep) {
      lines += items[at].lines
      blocks.push(items[at++].block)
    }
    pinHeights(root, blocks)
    for (let i = 0; i < blocks.length; i++) {
      if (blocks[i].classList.contains(chunkClass)) blocks[i].setAttribute('data-skip', '')
      else blocks[i].removeAttribute('data-lines')
    }
    // What comes once all are done (the copy buttons) gets a frame of its own.
    if (left) return next()
    stopped = true
    done()
  }
  const next = () => {
    frame = requestAnimationFrame(step)
    timer = setTimeout(step, wait)
  }
  if (root.querySelector('.code-block-wrapper[data-lines]')) next()
  else step()
  return stop
}

// Gives every highlighted code block under root that has no copy button yet one, in a wrapper.
export function addCopyButtons(root: HTMLElement | null | undefined): void {
  if (!root) return
  for (const pre of Array.from(root.querySelectorAll<HTMLElement>(codeSelector))) {
    const parent = pre.parentElement
    const wrapped = parent?.classList.contains('code-block-wrapper')
    if (wrapped && parent!.querySelector(':scope > .code-copy-button')) continue
    const wrapper = wrapped ? parent! : wrap(pre)
    const button = document.createElement('button')
    button.type = 'button'
    button.className = 'code-copy-button absolute right-2 top-2 rounded px-2 py-1 text-xs'
    button.textContent = 'Copy'
    button.addEventListener('click', async (event) => {
      event.stopPropagation()
      await copyText(pre.textContent ?? '')
      button.textContent = 'Copied!'
      setTimeout(() => (button.textContent = 'Copy'), 2000)
    })
    wrapper.appendChild(button)
  }
}

// Empties rendered markup that leaves the page. WebKit frees a removed element only once no
// script object stands for it any more, and those go only with a full collection of the script
// heap, which a page of long answers sees seldom: a long answer's lines and tokens, tens of
// thousands of elements, would wait for it. Emptied here, the elements that no script touched
// (the tokens, most of them) are freed at once.
export function releaseMarkup(root: HTMLElement): void {
  for (const line of Array.from(root.querySelectorAll('.line'))) line.replaceChildren()
  for (const block of Array.from(root.children)) block.replaceChildren()
  root.replaceChildren()
}
