import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { darkModeKey, useThemeStore } from './theme'

function systemPrefersDark(dark: boolean) {
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: dark && query.includes('dark'), media: query }))
}

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  document.documentElement.classList.remove('dark')
  vi.unstubAllGlobals()
})

describe('theme', () => {
  it('first start follows the system preference and stores it, so a later change of the system does not', () => {
    systemPrefersDark(true)
    useThemeStore().initTheme()
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(localStorage.getItem(darkModeKey)).toBe('true')

    systemPrefersDark(false)
    setActivePinia(createPinia())
    useThemeStore().initTheme()
    expect(useThemeStore().isDarkMode).toBe(true)
    expect(document.documentElement.classList.contains('dark')).toBe(true)
  })

  it('a stored "false" wins over a dark system', () => {
    localStorage.setItem(darkModeKey, 'false')
    systemPrefersDark(true)
    const theme = useThemeStore()
    theme.initTheme()
    expect(theme.isDarkMode).toBe(false)
    expect(document.documentElement.classList.contains('dark')).toBe(false)
  })

  it('toggleTheme twice returns to the first theme and the stored value matches', () => {
    systemPrefersDark(false)
    const theme = useThemeStore()
    theme.initTheme()
    theme.toggleTheme()
    expect(localStorage.getItem(darkModeKey)).toBe('true')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    theme.toggleTheme()
    expect(theme.isDarkMode).toBe(false)
    expect(localStorage.getItem(darkModeKey)).toBe('false')
    expect(document.documentElement.classList.contains('dark')).toBe(false)
  })

  it('starts dark before initialisation', () => {
    expect(useThemeStore().isDarkMode).toBe(true)
  })
})

// index.html's start script colours the page's static frame before the app has loaded; the app
// then chooses by initTheme. The two must agree, or the window changes theme as the app comes.
describe("the start script's theme", () => {
  const script = readFileSync(join(process.cwd(), 'public', 'start.js'), 'utf8')
  const cases: [stored: string | null, systemDark: boolean][] = [
    [null, true],
    [null, false],
    ['true', false],
    ['false', true],
    ['true', true],
    ['false', false],
  ]
  for (const [stored, systemDark] of cases) {
    it(`is the store's with ${stored === null ? 'nothing' : `"${stored}"`} stored and a ${systemDark ? 'dark' : 'light'} system`, () => {
      if (stored !== null) localStorage.setItem(darkModeKey, stored)
      systemPrefersDark(systemDark)
      new Function(script)()
      const before = document.documentElement.classList.contains('dark')
      document.documentElement.classList.toggle('dark', !before)
      useThemeStore().initTheme()
      expect(before).toBe(useThemeStore().isDarkMode)
      expect(document.documentElement.classList.contains('dark')).toBe(before)
    })
  }
})
