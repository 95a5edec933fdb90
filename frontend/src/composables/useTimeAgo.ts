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

export function useTimeAgo() {
  return {
    getTimeAgo: (time: string | Date, now?: number) => formatTimeAgo(parseTime(time), now),
    formatTimeAgo: (date: Date, now?: number) => formatTimeAgo(date, now),
  }
}
