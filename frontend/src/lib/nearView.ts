// Which elements of a scrolled list are near its view. An element is told it is near once it
// comes within `showMargin` of the view, and told it is far once it is further than
// `keepMargin`: the gap between the two keeps an element at the edge from coming and going
// with every turn of the wheel. Told right after a layout, a listener reads sizes at no cost.
export type NearListener = (near: boolean) => void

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
    this.show = new IntersectionObserver((entries) => {
      for (const e of entries) if (e.isIntersecting) this.listeners.get(e.target)?.(true)
    }, { root, rootMargin: `${this.showMargin} 0px` })
    this.keep = new IntersectionObserver((entries) => {
      for (const e of entries) if (!e.isIntersecting) this.listeners.get(e.target)?.(false)
    }, { root, rootMargin: `${this.keepMargin} 0px` })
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
    this.show?.observe(el)
    this.keep?.observe(el)
  }
}
