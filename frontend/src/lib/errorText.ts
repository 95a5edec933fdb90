// The words a failure shows: an error's message or a rejected text, else the fallback.
export function errorText(err: unknown, fallback: string): string {
  if (typeof err === 'string' && err) return err
  if (err instanceof Error && err.message) return err.message
  return fallback
}

// The text of a failure as the tool-server screens show it.
export function failureText(err: unknown, fallback: string): string {
  if (err instanceof Error) return err.message.trim() || fallback
  if (typeof err === 'string') return err.trim() || fallback
  if (err && typeof err === 'object') {
    const record = err as Record<string, unknown>
    for (const key of ['message', 'error', 'detail', 'description', 'msg']) {
      const v = record[key]
      if (typeof v === 'string' && v.trim()) return v.trim()
    }
    const own = String(err)
    if (own && own !== '[object Object]') return own
    try {
      return `Error: ${JSON.stringify(err)}`
    } catch {
      return fallback
    }
  }
  return fallback
}
