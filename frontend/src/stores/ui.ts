import { defineStore } from 'pinia'

export type SidebarItem = 'projects' | 'agents' | 'corpus' | 'mcp' | 'settings' | 'tolvar'

export const useUiStore = defineStore('ui', {
  state: () => ({
    activeSidebarItem: null as SidebarItem | null,
    isSecondarySidebarVisible: false,
  }),
  actions: {
    toggleSidebarItem(item: SidebarItem): void {
      if (this.activeSidebarItem === item) this.closeSidebar()
      else this.showSidebarItem(item)
    },
    showSidebarItem(item: SidebarItem): void {
      this.activeSidebarItem = item
      this.isSecondarySidebarVisible = true
    },
    closeSidebar(): void {
      this.activeSidebarItem = null
      this.isSecondarySidebarVisible = false
    },
  },
})
