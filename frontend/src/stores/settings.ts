import { defineStore } from 'pinia'
import { getBackend, type PageModel } from '../bindings'
import { defaultOllamaURL } from '../lib/providers'

export type SettingsItem = 'api' | 'search' | 'troubleshooting' | 'ollama' | 'openai' | 'prompts' | 'folders'

export interface OllamaSettingsState {
  enabled: boolean
  base_url: string
  models: PageModel[]
}

function initialOllamaSettings(): OllamaSettingsState {
  return { enabled: false, base_url: defaultOllamaURL, models: [] }
}

// Which settings screen the settings tab shows; it survives closing the tab.
export const useSettingsStore = defineStore('settings', {
  state: () => ({
    selectedItem: 'api' as SettingsItem,
    ollamaSettings: initialOllamaSettings(),
    isLoading: false,
  }),
  actions: {
    selectItem(item: SettingsItem): void {
      this.selectedItem = item
    },
    async loadOllamaSettings(): Promise<void> {
      this.isLoading = true
      try {
        const s = await getBackend().GetOllamaSettings()
        this.ollamaSettings = { enabled: s.enabled, base_url: s.base_url, models: s.models ?? [] }
      } catch (err) {
        console.error('Failed to load Ollama settings:', err)
        this.ollamaSettings = initialOllamaSettings()
      } finally {
        this.isLoading = false
      }
    },
  },
})
