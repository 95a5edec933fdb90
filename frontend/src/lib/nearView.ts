// Which elements of a scrolled list are near its view. An element is told it is near once it
// comes within `showMargin` of the view, and told it is far once it is further than
// `keepMargin`: the gap between the two keeps an element at the edge from coming and going
// with every turn of the wheel. Told after a layout, but not always right after: what ran since
// may have changed the page, and a size read then lays all of that out.
export type NearListener = (near: boolean) => void

// What the parts of an element note of themselves as it goes far, before anything changes, so
// that the sizes they read cost no layout: provided by the element's component.
export const goingFarKey = Symbol('goingFar')
export type GoingFar = Set<() => void>

export class NearView {
  private readonly listeners = new Map<Element, NearListener>()
  private show: IntersectionObserver | undefined
  private keep: IntersectionObserver | undefined

  constructor(
    private readonly showMargin = '100%',
    private readonly keepMargin = '200%',
  ) {}

  // Without an observer (a test page without one) every element stays near.
  static get supported(): boolean {
    return typeof IntersectionObserver !== 'undefined'
  }

  // Starts watching within `root`, the elements given before included.
  attach(root: Element): void {
    if (!NearView.supported || this.show) return
    // Observers are told in the order they were made, each followed by what it set off (the
    // page's renders): those going far are told first, while the layout is still the one their
    // sizes were computed for, so that reading a size lays nothing out.
    this.keep = new IntersectionObserver((entries) => {
      for (const e of entries) if (!e.isIntersecting) this.listeners.get(e.target)?.(false)
    }, { root, rootMargin: `${this.keepMargin} 0px` })
    this.show = new IntersectionObserver((entries) => {
      for (const e of entries) if (e.isIntersecting) this.listeners.get(e.target)?.(true)
    }, { root, rootMargin: `${this.showMargin} 0px` })
    for (const el of this.listeners.keys()) this.observe(el)
  }

  watch(el: Element, listener: NearListener): void {
    this.listeners.set(el, listener)
    this.observe(el)
  }

  unwatch(el: Element): void {
    this.listeners.delete(el)
    this.show?.unobserve(el)
    this.keep?.unobserve(el)
  }

  // Tells every element again where it is: a list out of the page (a hidden tab) is told
  // nothing as its elements move, and nothing of their state before it left.
  refresh(): void {
    for (const el of this.listeners.keys()) {
      this.show?.unobserve(el)
      this.keep?.unobserve(el)
      this.observe(el)
    }
  }

  disconnect(): void {
    this.show?.disconnect()
    this.keep?.disconnect()
    this.show = this.keep = undefined
    this.listeners.clear()
  }

  private observe(el: Element): void {
    this.keep?.observe(el)
    this.show?.observe(el)
  }
}
