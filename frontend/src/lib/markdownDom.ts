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

// Puts the highlighted code blocks of markup not yet in the page into the wrappers their copy
// buttons go in later: moved into one once shown, a long block is laid out anew whole. With
// `lines`, the wrappers lay their code out a box a line (see settleCodeLines).
export function wrapCodeBlocks(root: DocumentFragment, lines = false): void {
  for (const pre of Array.from(root.querySelectorAll<HTMLElement>(codeSelector))) {
    const parent = pre.parentElement
    const wrapper = parent?.classList.contains('code-block-wrapper') ? parent : wrap(pre)
    if (lines) wrapper.setAttribute('data-lines', '')
  }
}

// When the user last pressed a key, a button or turned the wheel, anywhere in the page.
let lastInput = -Infinity
if (typeof window !== 'undefined') {
  for (const type of ['keydown', 'pointerdown', 'wheel']) {
    window.addEventListener(type, () => (lastInput = performance.now()), { capture: true, passive: true })
  }
}
// A step lays a fence out anew, and in WebKit a fence that may then be skipped out of sight is
// styled anew whole: some 50 to 100 ms a fence. Taken in the frame that shows a key, it would
// hold the key back as long, so no step is taken until the user has paused this long.
const quietMs = 400

// Lines of code turned back into one run of text per step. Turning a line back restyles it and
// everything in it, and builds its boxes anew: a long answer's fences all at once held the page
// for a second, one step of these takes a few tens of milliseconds.
const linesPerStep = 300

// Turns the code blocks under root that are laid out a box a line back into one run of text, a
// few at a time, one step a frame (or after `wait` ms when no frame comes, the page out of
// sight) while the user is not typing or scrolling; calls done once none is left. Returns a
// function that stops it.
export function settleCodeLines(root: HTMLElement, done: () => void, wait = 250): () => void {
  let frame = 0
  let timer: ReturnType<typeof setTimeout> | undefined
  let stopped = false
  const stop = () => {
    stopped = true
    cancelAnimationFrame(frame)
    clearTimeout(timer)
  }
  const step = () => {
    cancelAnimationFrame(frame)
    clearTimeout(timer)
    if (stopped) return
    const marked = Array.from(root.querySelectorAll<HTMLElement>('.code-block-wrapper[data-lines]'))
    const busy = quietMs - (performance.now() - lastInput)
    if (marked.length && busy > 0) {
      timer = setTimeout(next, busy)
      return
    }
    let lines = 0
    for (const wrapper of marked) {
      if (lines >= linesPerStep) return next()
      lines += wrapper.querySelector(':scope > pre > code')?.childElementCount ?? 0
      wrapper.removeAttribute('data-lines')
    }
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
