// Takes the elements of a large subtree out of the page a bounded number at a time. A long
// answer holds hundreds of thousands of nodes, and taking it out in one removal held the page
// for a fifth of a second and more as it went far out of view.

// The elements in `node`, itself included (any other node counts as one).
function weight(node: Node): number {
  return node instanceof Element ? 1 + node.getElementsByTagName('*').length : 1
}

// Removes about `budget` elements from the end of what `root` holds, whole subtrees where they
// fit and the insides of larger ones where not; true once `root` is empty.
export function takeApart(root: Element, budget: number): boolean {
  let removed = 0
  let node: Node = root
  while (removed < budget) {
    const last: ChildNode | null = node.lastChild
    if (!last) {
      if (node === root) return true
      // Emptied: it goes, and the one that held it is taken apart on.
      const up: Node | null = node.parentNode
      up?.removeChild(node)
      removed++
      node = up ?? root
      continue
    }
    const w = weight(last)
    if (w <= budget - removed || !last.hasChildNodes()) {
      node.removeChild(last)
      removed += w
    } else {
      node = last
    }
  }
  return !root.hasChildNodes()
}
