// The markup a rendered area shows, as the renderer made it: code blocks the page put into the
// wrappers of their copy buttons ahead of time, buttons not there yet, are taken out of them.
export function shownMarkup(area: Element | undefined): string | undefined {
  if (!area) return undefined
  const copy = withoutChunks(area)
  for (const wrapper of Array.from(copy.querySelectorAll('.code-block-wrapper'))) {
    if (!wrapper.querySelector(':scope > .code-copy-button')) wrapper.replaceWith(...Array.from(wrapper.childNodes))
  }
  return copy.innerHTML
}

// A copy of a rendered area with the code of a streamed answer taken out of its chunks of lines,
// which only lay it out: the markup an answer shown at once has.
export function withoutChunks(area: Element): Element {
  const copy = area.cloneNode(true) as Element
  for (const chunk of Array.from(copy.querySelectorAll('.code-chunk'))) chunk.replaceWith(...Array.from(chunk.childNodes))
  for (const code of Array.from(copy.querySelectorAll('code[data-chunks]'))) code.removeAttribute('data-chunks')
  // The height a fence was made skippable at only lays it out too.
  for (const block of Array.from(copy.querySelectorAll<HTMLElement>('.code-block-wrapper[style]'))) {
    block.style.removeProperty('contain-intrinsic-block-size')
    if (!block.getAttribute('style')) block.removeAttribute('style')
  }
  return copy
}

// Markup as the page shows it once parsed: the highlighter's own escapes fewer characters than
// the page's serialiser writes back.
export function asShown(html: string): string {
  const area = document.createElement('div')
  area.innerHTML = html
  return area.innerHTML
}
