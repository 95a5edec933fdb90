import { defineStore } from 'pinia'

export const darkModeKey = 'tolvar-dark-mode'

export const useThemeStore = defineStore('theme', {
  state: () => ({ isDarkMode: true }),
  actions: {
    toggleTheme(): void {
      this.isDarkMode = !this.isDarkMode
      this.applyTheme()
    },
    setDarkMode(dark: boolean): void {
      this.isDarkMode = dark
      this.applyTheme()
    },
    applyTheme(): void {
      document.documentElement.classList.toggle('dark', this.isDarkMode)
      localStorage.setItem(darkModeKey, this.isDarkMode ? 'true' : 'false')
    },
    // The stored choice wins; without one, the system's preference decides once and is stored.
    initTheme(): void {
      const stored = localStorage.getItem(darkModeKey)
      if (stored !== null) this.isDarkMode = stored === 'true'
      else this.isDarkMode = globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false
      this.applyTheme()
    },
  },
})
