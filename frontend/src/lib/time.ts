// Times from the back end carry up to nine fractional digits ("2025-01-06T09:00:00.123456789Z"),
// which some engines' Date parsing refuses, so RFC 3339 texts are read here by hand.
const rfc3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:?\d{2})?$/

export function parseTime(value: unknown): Date {
  if (value instanceof Date) return new Date(value.getTime())
  if (typeof value === 'number') return new Date(value)
  if (typeof value !== 'string') return new Date(NaN)
  const text = value.trim()
  const m = rfc3339.exec(text)
  if (!m) return new Date(text)
  const [, y, mo, d, h, mi, s, frac, zone] = m
  const ms = frac ? Number((frac + '00').slice(0, 3)) : 0
  if (zone === undefined) {
    // Without a zone the text names local time, as Date does for date-time forms.
    const local = new Date(2000, Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s), ms)
    local.setFullYear(Number(y))
    return local
  }
  // setUTCFullYear keeps years below 100 (the zero time "0001-01-01") as they are.
  const base = new Date(Date.UTC(2000, Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s), ms))
  base.setUTCFullYear(Number(y))
  let utc = base.getTime()
  if (zone !== 'Z' && zone !== 'z') {
    const sign = zone[0] === '-' ? -1 : 1
    const digits = zone.slice(1).replace(':', '')
    utc -= sign * (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2, 4))) * 60_000
  }
  return new Date(utc)
}
