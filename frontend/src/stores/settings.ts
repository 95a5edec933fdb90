import { defineStore } from 'pinia'

export type SettingsItem = 'api' | 'search' | 'troubleshooting' | 'ollama' | 'openai' | 'prompts' | 'folders'

// Which settings screen the settings tab shows; it survives closing the tab.
export const useSettingsStore = defineStore('settings', {
  state: () => ({ selectedItem: 'api' as SettingsItem }),
  actions: {
    selectItem(item: SettingsItem): void {
      this.selectedItem = item
    },
  },
})
