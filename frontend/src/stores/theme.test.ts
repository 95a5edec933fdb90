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
