import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { useTimeAgo } from './useTimeAgo'
import { parseTime } from '../lib/time'

const now = Date.UTC(2025, 5, 1, 12, 0, 0)
const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString()

describe('useTimeAgo', () => {
  it.each([
    [0, 'just now'],
    [59, 'just now'],
    [61, '1 minute ago'],
    [120, '2 minutes ago'],
    [3599, '59 minutes ago'],
    [3600, '1 hour ago'],
    [23 * 3600 + 3599, '23 hours ago'],
    [25 * 3600, '1 day ago'],
    [49 * 3600, '2 days ago'],
  ])('%i seconds ago reads "%s"', (seconds, text) => {
    expect(useTimeAgo().getTimeAgo(ago(seconds), now)).toBe(text)
    expect(useTimeAgo().formatTimeAgo(new Date(now - seconds * 1000), now)).toBe(text)
  })
})

describe('time-ago labels on the page', () => {
  afterEach(() => vi.useRealTimers())

  it('move as time passes, all from one timer that stops once no label is shown', async () => {
    vi.useFakeTimers({ now })
    const intervals = vi.spyOn(globalThis, 'setInterval')
    const Label = defineComponent({
      props: { at: { type: String, required: true } },
      setup: () => useTimeAgo(),
      template: '<span>{{ getTimeAgo(at) }}</span>',
    })
    const labels = [0, 1, 2].map(() => mount(Label, { props: { at: ago(30) } }))
    expect(labels.map((l) => l.text())).toEqual(['just now', 'just now', 'just now'])
    await vi.advanceTimersByTimeAsync(3 * 60_000)
    await nextTick()
    expect(labels.map((l) => l.text())).toEqual(['3 minutes ago', '3 minutes ago', '3 minutes ago'])
    expect(intervals).toHaveBeenCalledTimes(1)
    for (const l of labels) l.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('parseTime', () => {
  it.each([
    ['2025-06-01T12:00:00.123456789Z', '2025-06-01T12:00:00.123Z'],
    ['2025-06-01T14:30:00.987654321+02:30', '2025-06-01T12:00:00.987Z'],
    ['2025-06-01T07:00:00.5-05:00', '2025-06-01T12:00:00.500Z'],
    ['2025-06-01T12:00:00Z', '2025-06-01T12:00:00.000Z'],
    ['0001-01-01T00:00:00Z', '0001-01-01T00:00:00.000Z'],
  ])('reads %s', (text, iso) => {
    expect(parseTime(text).toISOString()).toBe(iso)
  })

  it('gives an invalid date for what is not a time', () => {
    expect(Number.isNaN(parseTime('soon').getTime())).toBe(true)
    expect(Number.isNaN(parseTime(undefined).getTime())).toBe(true)
  })
})
