import { defineStore } from 'pinia'
import { eventBus } from '../bindings'

export interface RateLimitRecord {
  event: string
  model?: string
  wait_time?: number
}

const knownEvents = new Set(['limit_reached', 'retrying', 'received_429', 'reset'])

let countdown: ReturnType<typeof setInterval> | undefined
let resetTimer: ReturnType<typeof setTimeout> | undefined
let subscribed = false

// One rate-limit display for the whole page, fed by the back end's limiter.
export const useRateLimiterStore = defineStore('rateLimiter', {
  state: () => ({
    isLimited: false,
    currentEvent: '',
    affectedModel: '',
    waitTimeSeconds: 0,
    eventTime: 0,
    timeRemaining: 0,
  }),

  getters: {
    status(state): string {
      if (!state.isLimited) return 'normal'
      return knownEvents.has(state.currentEvent) ? state.currentEvent : 'unknown'
    },
    shouldDisableInput(state): boolean {
      return state.isLimited && state.currentEvent !== 'reset'
    },
    statusMessage(state): string {
      if (!state.isLimited) return ''
      const n = Math.ceil(state.timeRemaining)
      const m = state.affectedModel || 'API'
      switch (state.currentEvent) {
        case 'limit_reached':
          return `Rate limit reached for ${m}. Please wait ${n}s.`
        case 'retrying':
          return `Retrying request to ${m} in ${n}s...`
        case 'received_429':
          return `Too many requests to ${m}. The API has requested we wait ${n}s before making more requests.`
        case 'reset':
          return `Rate limits reset for ${m}. You can continue now.`
        default:
          return `Rate limiting in effect. Please wait ${n}s.`
      }
    },
  },

  actions: {
    subscribe(): void {
      if (subscribed) return
      subscribed = true
      eventBus.on('rate_limit_events', (value) => this.handleRateLimitEvent(value as RateLimitRecord))
    },

    handleRateLimitEvent(record: RateLimitRecord): void {
      if (!record || typeof record !== 'object') return
      this.currentEvent = record.event ?? ''
      this.affectedModel = record.model ?? ''
      this.waitTimeSeconds = Number(record.wait_time) || 0
      this.eventTime = Date.now()
      clearInterval(countdown)
      clearTimeout(resetTimer)
      countdown = resetTimer = undefined
      this.isLimited = true
      if (this.currentEvent === 'reset') {
        this.timeRemaining = 0
        resetTimer = setTimeout(() => {
          if (this.currentEvent === 'reset') this.isLimited = false
        }, 3000)
        return
      }
      this.timeRemaining = this.waitTimeSeconds
      countdown = setInterval(() => {
        this.timeRemaining = Math.max(0, this.waitTimeSeconds - (Date.now() - this.eventTime) / 1000)
        if (this.timeRemaining <= 0) {
          clearInterval(countdown)
          countdown = undefined
          if (this.currentEvent !== 'reset') this.isLimited = false
        }
      }, 1000)
    },
  },
})
