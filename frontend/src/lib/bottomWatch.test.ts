import { describe, expect, it } from 'vitest'
import { BottomWatch, type ListGeometry } from './bottomWatch'

type Step = ['placed' | 'scrolled', ListGeometry] | ['resized', ListGeometry, boolean]

// A list 500 pixels high whose content is `height` high, scrolled to `top`.
const at = (top: number, height: number): ListGeometry => ({ top, height, client: 500 })

describe('following the bottom of a list as its content is laid out', () => {
  it.each<[string, Step[]]>([
    ['content that grew below the view of a list at its bottom is followed', [
      ['placed', at(1500, 2000)],
      ['resized', at(1500, 6000), true],
    ]],
    ['content that grew within a pixel or two of the bottom is followed', [
      ['placed', at(1498.5, 2000)],
      ['resized', at(1498.5, 2400), true],
    ]],
    ['growth seen by a scroll before the list was told of it still counts as below the bottom', [
      ['placed', at(1500, 2000)],
      ['scrolled', at(1500, 6000)],
      ['resized', at(1500, 6000), true],
    ]],
    ['a reader who scrolled up is left where they are', [
      ['placed', at(1500, 2000)],
      ['scrolled', at(900, 2000)],
      ['resized', at(900, 6000), false],
      ['resized', at(900, 9000), false],
    ]],
    ['a reader above whom content grew, moving the view down with it, is left where they are', [
      ['placed', at(1500, 2000)],
      ['scrolled', at(900, 2000)],
      ['scrolled', at(1900, 3000)],
      ['resized', at(1900, 3000), false],
    ]],
    ['a reader who scrolled back to the bottom is followed again', [
      ['placed', at(1500, 2000)],
      ['scrolled', at(900, 2000)],
      ['scrolled', at(1500, 2000)],
      ['resized', at(1500, 2600), true],
    ]],
    ['content that shrank under a reader brings them to the bottom, followed from then on', [
      ['placed', at(1500, 2000)],
      ['scrolled', at(900, 2000)],
      ['resized', at(900, 1400), false],
      ['resized', at(900, 1800), true],
    ]],
    ['a position restored above the bottom is not followed', [
      ['placed', at(700, 4000)],
      ['resized', at(700, 5000), false],
    ]],
    ['a list out of the page (no height of its own) keeps what it knew', [
      ['placed', at(1500, 2000)],
      ['scrolled', { top: 0, height: 0, client: 0 }],
      ['resized', { top: 0, height: 0, client: 0 }, false],
      ['resized', at(1500, 2500), true],
    ]],
  ])('%s', (_name, steps) => {
    const watch = new BottomWatch()
    for (const [kind, g, follow] of steps) {
      if (kind === 'resized') expect(watch.resized(g)).toBe(follow)
      else watch[kind](g)
    }
  })
})
