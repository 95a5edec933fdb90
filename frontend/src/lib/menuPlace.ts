// Where a menu opened from a trigger is drawn, in the window's coordinates: below the trigger
// when it fits there, above it when it fits there instead, else on the side with more room with
// a height it scrolls in; aligned to the trigger's left or right edge and always inside the window.
export interface Box {
  left: number
  top: number
  right: number
  bottom: number
}
export interface MenuPlace {
  left: number
  top: number
  maxHeight?: number
}

// Room between the menu and its trigger, and between the menu and the window's edges.
export const menuGap = 4
export const menuMargin = 4

export function placeMenu(
  trigger: Box,
  menu: { width: number; height: number },
  view: { width: number; height: number },
  align: 'left' | 'right',
): MenuPlace {
  const below = view.height - trigger.bottom - menuGap - menuMargin
  const above = trigger.top - menuGap - menuMargin
  let top: number
  let maxHeight: number | undefined
  if (menu.height <= below) top = trigger.bottom + menuGap
  else if (menu.height <= above) top = trigger.top - menuGap - menu.height
  else if (below >= above) {
    maxHeight = Math.max(below, 0)
    top = trigger.bottom + menuGap
  } else {
    maxHeight = Math.max(above, 0)
    top = trigger.top - menuGap - maxHeight
  }
  let left = align === 'left' ? trigger.left : trigger.right - menu.width
  left = Math.max(Math.min(left, view.width - menuMargin - menu.width), menuMargin)
  return maxHeight === undefined ? { left, top } : { left, top, maxHeight }
}
