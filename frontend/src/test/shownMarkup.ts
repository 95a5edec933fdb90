// The markup a rendered area shows, as the renderer made it: code blocks the page put into the
// wrappers of their copy buttons ahead of time, buttons not there yet, are taken out of them.
export function shownMarkup(area: Element | undefined): string | undefined {
  if (!area) return undefined
  const copy = area.cloneNode(true) as Element
  for (const wrapper of Array.from(copy.querySelectorAll('.code-block-wrapper'))) {
    if (!wrapper.querySelector(':scope > .code-copy-button')) wrapper.replaceWith(...Array.from(wrapper.childNodes))
  }
  return copy.innerHTML
}
