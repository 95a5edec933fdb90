import { getCurrentScope, onScopeDispose, ref } from 'vue'
import { parseTime } from '../lib/time'

function plural(n: number, unit: string): string {
  return `${n} ${unit}${n === 1 ? '' : 's'} ago`
}

// "just now", "3 minutes ago", "1 hour ago", "2 days ago", counted in whole units.
export function formatTimeAgo(date: Date, now: number = Date.now()): string {
  const seconds = Math.floor((now - date.getTime()) / 1000)
  const minutes = Math.floor(seconds / 60)
  if (minutes < 1) return 'just now'
  if (minutes < 60) return plural(minutes, 'minute')
  const hours = Math.floor(minutes / 60)
  if (hours < 24) return plural(hours, 'hour')
  return plural(Math.floor(hours / 24), 'day')
}

// One clock for every label on the page: it ticks while any label that reads it is shown,
// and the labels that read it render again as it moves.
const tickMs = 15_000
const clock = ref(Date.now())
let readers = 0
let timer: ReturnType<typeof setInterval> | undefined

function startReading(): void {
  if (readers++ === 0) {
    clock.value = Date.now()
    timer = setInterval(() => (clock.value = Date.now()), tickMs)
  }
}
function stopReading(): void {
  if (--readers === 0) {
    clearInterval(timer)
    timer = undefined
  }
}

export function useTimeAgo() {
  // Outside a component (a store, a test) the labels are read once, from the time given or now.
  const live = getCurrentScope() !== undefined
  if (live) {
    startReading()
    onScopeDispose(stopReading)
  }
  const current = (now?: number) => now ?? (live ? Math.max(clock.value, Date.now()) : Date.now())
  return {
    getTimeAgo: (time: string | Date, now?: number) => formatTimeAgo(parseTime(time), current(now)),
    formatTimeAgo: (date: Date, now?: number) => formatTimeAgo(date, current(now)),
  }
}
