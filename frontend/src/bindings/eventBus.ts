// The page's one event object: the back end's pushed events and the page's own events.
// Inside the window it maps onto the shell's event functions; in a plain browser it is a
// dispatcher of its own. Which of the two is decided once, when the page loads.
import { shellRuntime } from './runtime'

export type Listener = (value: unknown) => void

export interface EventBus {
  on(name: string, listener: Listener): () => void
  off(name: string): void
  emit(name: string, value?: unknown): void
}

export function createLocalEventBus(): EventBus {
  const listeners = new Map<string, Set<Listener>>()
  return {
    on(name, listener) {
      // Each subscription is its own entry, so the same function subscribed twice is removed once.
      const entry: Listener = (value) => listener(value)
      let set = listeners.get(name)
      if (!set) listeners.set(name, (set = new Set()))
      set.add(entry)
      return () => {
        listeners.get(name)?.delete(entry)
      }
    },
    off(name) {
      listeners.delete(name)
    },
    emit(name, value) {
      for (const listener of [...(listeners.get(name) ?? [])]) {
        try {
          listener(value)
        } catch (err) {
          console.error(`eventBus: listener of "${name}" failed:`, err)
        }
      }
    },
  }
}

export function createEventBus(): EventBus {
  const rt = shellRuntime()
  if (rt && typeof rt.on === 'function' && typeof rt.off === 'function' && typeof rt.emit === 'function') {
    return {
      on: (name, listener) => rt.on(name, listener),
      off: (name) => rt.off(name),
      emit: (name, value) => rt.emit(name, value),
    }
  }
  return createLocalEventBus()
}

export const eventBus: EventBus = createEventBus()
