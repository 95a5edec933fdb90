import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useRateLimiterStore } from './rateLimiter'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
})
afterEach(() => vi.useRealTimers())

describe('rateLimiter store', () => {
  it('counts a 429 wait down by whole seconds and frees the input at 0', () => {
    const s = useRateLimiterStore()
    s.handleRateLimitEvent({ event: 'received_429', wait_time: 4.2 })
    expect(s.statusMessage).toBe('Too many requests to API. The API has requested we wait 5s before making more requests.')
    expect([s.status, s.shouldDisableInput]).toEqual(['received_429', true])
    vi.advanceTimersByTime(1000)
    expect(s.statusMessage).toContain('wait 4s')
    vi.advanceTimersByTime(3000)
    expect(s.statusMessage).toContain('wait 1s')
    expect(s.shouldDisableInput).toBe(true)
    vi.advanceTimersByTime(1000)
    expect([s.isLimited, s.shouldDisableInput, s.status, s.statusMessage]).toEqual([false, false, 'normal', ''])
  })

  it('shows a reset for 3 seconds without disabling the input; a new record replaces the countdown', () => {
    const s = useRateLimiterStore()
    s.handleRateLimitEvent({ event: 'limit_reached', model: 'claude-x', wait_time: 10 })
    expect(s.statusMessage).toBe('Rate limit reached for claude-x. Please wait 10s.')
    s.handleRateLimitEvent({ event: 'reset', model: 'claude-x', wait_time: 0 })
    expect([s.status, s.shouldDisableInput, s.statusMessage]).toEqual(['reset', false, 'Rate limits reset for claude-x. You can continue now.'])
    vi.advanceTimersByTime(2999)
    expect(s.isLimited).toBe(true)
    vi.advanceTimersByTime(1)
    expect(s.isLimited).toBe(false)
  })

  it.each([
    ['retrying', 'Retrying request to m in 3s...', 'retrying'],
    ['odd', 'Rate limiting in effect. Please wait 3s.', 'unknown'],
  ])('words a "%s" record', (event, text, status) => {
    const s = useRateLimiterStore()
    s.handleRateLimitEvent({ event, model: 'm', wait_time: 3 })
    expect([s.statusMessage, s.status]).toEqual([text, status])
  })
})
