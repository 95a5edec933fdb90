import { nextTick } from 'vue'
import { useTabsStore } from '../stores/tabs'
import { useUiStore, type SidebarItem } from '../stores/ui'

export function isMac(): boolean {
  return (globalThis.navigator?.platform ?? '').toUpperCase().includes('MAC')
}

// "Mod" as the user's keyboard says it, for tooltips.
export function getShortcutText(text: string): string {
  return text.replace(/Mod/g, isMac() ? '⌘' : 'Ctrl')
}

async function focusAndSelect(id: string): Promise<void> {
  await nextTick()
  const el = document.getElementById(id) as HTMLInputElement | null
  el?.focus()
  el?.select?.()
}

const panelShortcuts: Record<string, [SidebarItem, string]> = {
  p: ['projects', 'projects-search-input'],
  a: ['agents', 'agents-search-input'],
  m: ['mcp', 'mcp-search-input'],
}

// Acts wherever the focus is, text fields included.
export function handleShortcut(event: KeyboardEvent): void {
  const tabs = useTabsStore()
  const ui = useUiStore()

  if (event.ctrlKey && event.key === 'Tab') {
    event.preventDefault()
    if (event.shiftKey) tabs.switchToPreviousTab()
    else tabs.switchToNextTab()
    return
  }

  const mod = isMac() ? event.metaKey : event.ctrlKey
  if (!mod) return
  const key = (event.key ?? '').toLowerCase()

  if (event.shiftKey) {
    const panel = panelShortcuts[key]
    if (!panel) return
    event.preventDefault()
    ui.toggleSidebarItem(panel[0])
    if (ui.activeSidebarItem === panel[0]) void focusAndSelect(panel[1])
    return
  }

  switch (key) {
    case 't':
      event.preventDefault()
      tabs.createNewChatTab()
      return
    case 'w': {
      event.preventDefault()
      const current = tabs.currentTab
      if (current) tabs.requestCloseTab(current.id)
      return
    }
    case 'k':
      event.preventDefault()
      void focusAndSelect('global-search-input')
      return
    case ',':
      event.preventDefault()
      ui.toggleSidebarItem('settings')
      return
  }
  if (key.length === 1 && key >= '1' && key <= '9') {
    event.preventDefault()
    tabs.switchToTabByIndex(Number(key) - 1)
  }
}

export function installShortcuts(target: Window = window): () => void {
  target.addEventListener('keydown', handleShortcut)
  return () => target.removeEventListener('keydown', handleShortcut)
}
