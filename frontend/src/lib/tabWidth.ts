// Every tab header has the same width: the room left beside the fixed controls of the top
// bar, shared out, kept between 120 and 200 px.
export const defaultTabWidth = 200
export const minTabWidth = 120
const reserved = 36 + 36 + 280 + 32

export function tabWidth(measuredWidth: number | null, tabCount: number): number {
  if (measuredWidth === null || tabCount === 0) return defaultTabWidth
  const w = Math.floor((measuredWidth - reserved) / tabCount)
  if (w > defaultTabWidth) return defaultTabWidth
  if (w < minTabWidth) return minTabWidth
  return w
}

// Window width less the primary sidebar, and less the secondary one while it is open.
export function tabsRowWidth(innerWidth: number, secondaryOpen: boolean): number {
  return innerWidth - (secondaryOpen ? 332 : 56)
}
