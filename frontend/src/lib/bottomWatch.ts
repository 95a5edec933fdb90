// Whether a scrolled list sits at its bottom, as it was before its content last changed size.
// Code and messages out of sight are laid out only once shown, so the content of a list grows
// after it was followed to its bottom; it may follow that growth only if it was at the bottom
// before, or a reader who scrolled up would be pulled down as what they pass is laid out.

export interface ListGeometry {
  top: number
  height: number
  client: number
}

// Pixels short of the bottom that still count as at it (fractional scroll positions).
export const bottomSlack = 2

export function belowView(g: ListGeometry): number {
  return g.height - g.top - g.client
}

export class BottomWatch {
  atBottom = true
  private top = 0

  // The list was put at a place of its own: followed to its bottom, or a position restored.
  placed(g: ListGeometry): void {
    if (g.client === 0) return
    this.atBottom = belowView(g) <= bottomSlack
    this.top = g.top
  }

  // A scroll of the list, by the reader or by the browser. Only a move up leaves the bottom:
  // content that grew below the view, and was not followed yet, leaves the list short of it
  // without the reader doing anything, and content above that changes size moves the view with
  // it (the browser keeps in place what is in view).
  scrolled(g: ListGeometry): void {
    if (g.client === 0) return
    if (belowView(g) <= bottomSlack) this.atBottom = true
    else if (g.top < this.top - bottomSlack) this.atBottom = false
    this.top = g.top
  }

  // The content changed size; true when the list should follow it to the bottom.
  resized(g: ListGeometry): boolean {
    if (g.client === 0) return false
    if (this.atBottom) return true
    this.placed(g)
    return false
  }
}
