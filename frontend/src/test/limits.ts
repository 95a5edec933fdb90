// Limits in tests only catch a hang: they sit far above what a slow, loaded machine needs,
// code the page loads on demand included.
export const hangLimitMs = 120_000

// For vi.waitFor, whose own limit is one second.
export const untilSettled = { timeout: hangLimitMs, interval: 20 }
