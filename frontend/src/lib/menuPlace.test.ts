import { describe, expect, it } from 'vitest'
import { placeMenu } from './menuPlace'

const view = { width: 800, height: 600 }
const menu = { width: 176, height: 120 }
// A trigger 24 px square with its left edge at x and its top at y.
const at = (x: number, y: number) => ({ left: x, top: y, right: x + 24, bottom: y + 24 })

describe('placeMenu', () => {
  it.each([
    ['room below: under the trigger, right edges aligned', at(500, 100), 'right', { left: 348, top: 128 }],
    ['room below: under the trigger, left edges aligned', at(500, 100), 'left', { left: 500, top: 128 }],
    ['no room below: flipped above the trigger', at(500, 520), 'right', { left: 348, top: 396 }],
    ['just room below: stays under it', at(500, 448), 'right', { left: 348, top: 476 }],
    ['one pixel short below: flipped', at(500, 449), 'right', { left: 348, top: 325 }],
    ['past the right edge: pulled back inside', at(760, 100), 'left', { left: 620, top: 128 }],
    ['past the left edge: pulled back inside', at(60, 100), 'right', { left: 4, top: 128 }],
  ] as const)('%s', (_what, trigger, align, expected) => {
    expect(placeMenu(trigger, menu, view, align)).toEqual(expected)
  })

  it('a menu taller than either side takes the larger one and scrolls there, inside the window', () => {
    const tall = { width: 176, height: 700 }
    const low = placeMenu(at(500, 400), tall, view, 'right')
    expect(low).toEqual({ left: 348, top: 4, maxHeight: 392 })
    const high = placeMenu(at(500, 100), tall, view, 'right')
    expect(high).toEqual({ left: 348, top: 128, maxHeight: 468 })
    for (const p of [low, high]) {
      expect(p.top).toBeGreaterThanOrEqual(0)
      expect(p.top + p.maxHeight!).toBeLessThanOrEqual(view.height)
    }
  })
})
