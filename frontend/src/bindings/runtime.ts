// What the desktop shell installs in the page before any page script runs.
export type BoundMethod = (...args: unknown[]) => Promise<unknown>

export interface BoundRoot {
  cmd: Record<string, Record<string, BoundMethod>>
}

export interface ShellRuntime {
  on(name: string, fn: (value: unknown) => void): () => void
  off(name: string): void
  emit(name: string, value?: unknown): void
  openURL(url: string): void
  clipboardText(): Promise<string>
}

declare global {
  interface Window {
    tolvarBindings?: BoundRoot
    tolvarRuntime?: ShellRuntime
  }
}

export function shellRuntime(): ShellRuntime | undefined {
  return (globalThis as { tolvarRuntime?: ShellRuntime }).tolvarRuntime
}

// Links go to the system's browser inside the window, to a new browser tab elsewhere.
export function openURL(url: string): void {
  const rt = shellRuntime()
  if (rt?.openURL) {
    rt.openURL(url)
    return
  }
  globalThis.open?.(url, '_blank', 'noopener')
}

export async function clipboardText(): Promise<string> {
  const rt = shellRuntime()
  if (rt?.clipboardText) return (await rt.clipboardText()) ?? ''
  return (await navigator.clipboard?.readText?.()) ?? ''
}
