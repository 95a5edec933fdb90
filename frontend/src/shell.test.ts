// index.html's static frame, the window's first frame before the app's code has loaded, is the
// frame as the app first mounts it (the start undecided, no tab yet, no panel open), in either
// theme, less what only the live app answers to (test hooks, ids, tooltips), inert and read-only.
// After a change to the frame: UPDATE_SHELL=1 npx vitest run src/shell.test.ts
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import IndexPage from './pages/IndexPage.vue'
import { autofocus, noAutocomplete } from './lib/directives'
import { resetBackendForTests } from './bindings'
import { darkModeKey, useThemeStore } from './stores/theme'

// Tests run in the front end's folder.
const indexFile = join(process.cwd(), 'index.html')
const open = '<!-- frame -->'
const close = '<!-- /frame -->'

// The frame's markup as mounted, with the theme button as `toggle` gives it.
function mounted(dark: boolean): { frame: string; toggle: Element } {
  localStorage.setItem(darkModeKey, String(dark))
  const pinia = createPinia()
  setActivePinia(pinia)
  useThemeStore().initTheme()
  const w = mount(IndexPage, {
    attachTo: document.body,
    global: { plugins: [pinia], directives: { autofocus, 'no-autocomplete': noAutocomplete } },
  })
  const frame = w.get('[data-testid="frame"]').element
  const toggle = w.get('[data-testid="theme-toggle"]').element.cloneNode(true) as Element
  const html = frame.outerHTML
  w.unmount()
  return { frame: html, toggle }
}

function themed(toggle: Element, theme: 'dark' | 'light'): string {
  toggle.classList.add(`tolvar-shell-${theme}`)
  return toggle.outerHTML
}

function picture(): { dark: string; light: string } {
  const dark = mounted(true)
  const light = mounted(false)
  const both = themed(dark.toggle, 'dark') + themed(light.toggle, 'light')
  const bare = (frame: string, toggle: Element) => {
    const plain = toggle.cloneNode(true) as Element
    plain.classList.remove('tolvar-shell-dark', 'tolvar-shell-light')
    return frame.replace(plain.outerHTML, both)
  }
  const clean = (html: string) =>
    html
      .replace(/<!--[\s\S]*?-->/g, '')
      .replace(/ (?:data-testid|data-role|data-sidebar-button|data-tab-id|data-v-[0-9a-f]+|id|title|aria-label)="[^"]*"/g, '')
      .replace(/^<div /, '<div inert="" aria-hidden="true" ')
      // A test's fill waits for an editable box rather than typing into the picture.
      .replace(/<(input|textarea) /g, '<$1 readonly="" ')
  return { dark: clean(bare(dark.frame, dark.toggle)), light: clean(bare(light.frame, light.toggle)) }
}

beforeEach(() => {
  localStorage.clear()
  resetBackendForTests()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  document.documentElement.classList.remove('dark')
  vi.restoreAllMocks()
})

describe("index.html's static frame", () => {
  it('is the frame as the app first mounts it, and only the theme button differs by theme', () => {
    const { dark, light } = picture()
    expect(light).toBe(dark)
    expect(dark).toContain('tolvar-shell-dark')
    expect(dark).toContain('tolvar-shell-light')
    expect(dark).not.toMatch(/data-testid|<!--|welcome/i)
    const index = readFileSync(indexFile, 'utf8')
    const at = index.indexOf(open)
    const end = index.indexOf(close)
    expect(at).toBeGreaterThan(0)
    expect(end).toBeGreaterThan(at)
    if (process.env.UPDATE_SHELL) {
      writeFileSync(indexFile, index.slice(0, at + open.length) + dark + index.slice(end))
      return
    }
    expect(index.slice(at + open.length, end)).toBe(dark)
  })
})
