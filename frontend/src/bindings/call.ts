// The one path from the page to a bound method: window.tolvarBindings.cmd.<Service>.<Method>.
import type { BoundRoot } from './runtime'

export function bindingsRoot(): BoundRoot | undefined {
  return (globalThis as { tolvarBindings?: BoundRoot }).tolvarBindings
}

export function callBound<T>(service: string, method: string, args: unknown[] = []): Promise<T> {
  const fn = bindingsRoot()?.cmd?.[service]?.[method]
  if (typeof fn !== 'function') {
    return Promise.reject(`bound method cmd.${service}.${method} is not available`)
  }
  try {
    return Promise.resolve(fn(...args)) as Promise<T>
  } catch (err) {
    // A shell that throws instead of rejecting still reaches the caller as a plain text.
    return Promise.reject(typeof err === 'string' ? err : String(err))
  }
}
