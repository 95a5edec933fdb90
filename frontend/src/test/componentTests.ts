// Shared set-up of component tests: a fresh store and back end per test, silenced console
// lines, mounting with the page's directives, and helpers for teleported dialogs.
import { afterEach, beforeEach, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { autofocus, noAutocomplete } from '../lib/directives'
import { resetBackendForTests } from '../bindings'

export function useComponentTests() {
  let pinia: Pinia
  const wrappers: VueWrapper[] = []
  beforeEach(() => {
    resetBackendForTests()
    pinia = createPinia()
    setActivePinia(pinia)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(() => {
    while (wrappers.length) wrappers.pop()!.unmount()
    vi.useRealTimers()
    vi.restoreAllMocks()
  })
  return {
    mountWith(component: unknown, props: Record<string, unknown>): VueWrapper {
      const w = mount(component as never, {
        props: props as never,
        attachTo: document.body,
        global: { plugins: [pinia], directives: { autofocus, 'no-autocomplete': noAutocomplete } },
      })
      wrappers.push(w)
      return w
    },
    unmountLast(): void {
      wrappers.pop()?.unmount()
    },
  }
}

// Teleported dialogs live outside the wrapper, in the body.
export const $ = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector<T>(sel)

export const button = (text: string, root: ParentNode = document.body) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text)

export async function type(el: Element | null, value: string): Promise<void> {
  const field = el as HTMLInputElement | HTMLTextAreaElement
  field.value = value
  field.dispatchEvent(new Event('input'))
  await flushPromises()
}

export async function click(el: HTMLElement | null | undefined): Promise<void> {
  el!.click()
  await flushPromises()
}
