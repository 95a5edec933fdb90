import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { getShortcutText, installShortcuts } from './shortcuts'
import { useTabsStore, watchUnsavedWork } from '../stores/tabs'
import { useUiStore } from '../stores/ui'

let remove: () => void
let platform: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  setActivePinia(createPinia())
  platform = vi.spyOn(navigator, 'platform', 'get').mockReturnValue('Linux x86_64')
  remove = installShortcuts()
  document.body.innerHTML = ''
})
afterEach(() => {
  remove()
  platform.mockRestore()
})

function press(key: string, mods: { ctrl?: boolean; shift?: boolean; meta?: boolean } = {}, target: EventTarget = window) {
  const event = new KeyboardEvent('keydown', {
    key,
    ctrlKey: mods.ctrl ?? false,
    shiftKey: mods.shift ?? false,
    metaKey: mods.meta ?? false,
    bubbles: true,
    cancelable: true,
  })
  target.dispatchEvent(event)
  return event
}

function openTabs(n: number) {
  const tabs = useTabsStore()
  for (let i = 0; i < n; i++) tabs.addChatTab()
  return tabs
}

describe('keyboard shortcuts', () => {
  it('Ctrl+Tab and Ctrl+Shift+Tab wrap around and stop the browser action', () => {
    const tabs = openTabs(3)
    expect(press('Tab', { ctrl: true }).defaultPrevented).toBe(true)
    expect(tabs.getActiveTabIndex()).toBe(0)
    press('Tab', { ctrl: true, shift: true })
    expect(tabs.getActiveTabIndex()).toBe(2)
  })

  it('Mod+T opens a chat tab, Mod+W closes the current one, Mod+digit activates by position', () => {
    const tabs = openTabs(3)
    expect(press('t', { ctrl: true }).defaultPrevented).toBe(true)
    expect(tabs.tabs).toHaveLength(4)
    press('2', { ctrl: true })
    expect(tabs.getActiveTabIndex()).toBe(1)
    press('w', { ctrl: true })
    expect(tabs.tabs).toHaveLength(3)
    expect(tabs.getActiveTabIndex()).toBe(1)
  })

  it('Mod+W on a tab holding unsaved work asks first, and closes it only once the person agrees', () => {
    const tabs = openTabs(2)
    let draft = 'typed'
    const stop = watchUnsavedWork(tabs.tabs[1].id, () => draft !== '')
    press('w', { ctrl: true })
    expect([tabs.tabs.length, tabs.closePendingTabId]).toEqual([2, tabs.tabs[1].id])
    tabs.cancelPendingClose()
    expect([tabs.tabs.length, tabs.closePendingTabId]).toEqual([2, null])
    press('w', { ctrl: true })
    tabs.confirmPendingClose()
    expect([tabs.tabs.length, tabs.closePendingTabId]).toEqual([1, null])
    stop()
    // Once its work is saved (or gone) a tab closes at once.
    draft = ''
    const other = tabs.tabs[0].id
    const stopOther = watchUnsavedWork(other, () => draft !== '')
    press('w', { ctrl: true })
    expect(tabs.tabs).toHaveLength(0)
    stopOther()
  })

  it('Mod+4 with three tabs and Mod+Shift+4 change nothing', () => {
    const tabs = openTabs(3)
    press('4', { ctrl: true })
    expect(tabs.getActiveTabIndex()).toBe(2)
    const shifted = press('$', { ctrl: true, shift: true })
    expect(shifted.defaultPrevented).toBe(false)
    expect(tabs.getActiveTabIndex()).toBe(2)
  })

  it('keys without the modifier do nothing', () => {
    const tabs = openTabs(1)
    const event = press('t')
    expect(event.defaultPrevented).toBe(false)
    expect(tabs.tabs).toHaveLength(1)
  })

  it('Mod+Shift+P toggles the projects panel and focuses its field; it works from inside a text field', async () => {
    document.body.innerHTML = '<textarea id="composer"></textarea><input id="projects-search-input" value="abc">'
    const ui = useUiStore()
    const composer = document.getElementById('composer')!
    composer.focus()
    press('P', { ctrl: true, shift: true }, composer)
    expect(ui.activeSidebarItem).toBe('projects')
    expect(ui.isSecondarySidebarVisible).toBe(true)
    await nextTick()
    expect(document.activeElement?.id).toBe('projects-search-input')
    press('P', { ctrl: true, shift: true })
    expect(ui.activeSidebarItem).toBeNull()
    expect(ui.isSecondarySidebarVisible).toBe(false)
  })

  it.each([
    ['A', 'agents'],
    ['M', 'mcp'],
  ])('Mod+Shift+%s opens the %s panel', (key, panel) => {
    press(key, { ctrl: true, shift: true })
    expect(useUiStore().activeSidebarItem).toBe(panel)
  })

  it('Mod+, toggles the settings panel and Mod+K focuses the global search', async () => {
    document.body.innerHTML = '<input id="global-search-input">'
    press(',', { ctrl: true })
    expect(useUiStore().activeSidebarItem).toBe('settings')
    press('k', { ctrl: true })
    await nextTick()
    expect(document.activeElement?.id).toBe('global-search-input')
  })

  it('on a Mac the modifier is Command, and Ctrl alone does nothing but Ctrl+Tab', () => {
    platform.mockReturnValue('MacIntel')
    const tabs = openTabs(2)
    press('t', { ctrl: true })
    expect(tabs.tabs).toHaveLength(2)
    press('t', { meta: true })
    expect(tabs.tabs).toHaveLength(3)
    press('Tab', { ctrl: true })
    expect(tabs.getActiveTabIndex()).toBe(0)
    expect(getShortcutText('Mod+Shift+P')).toBe('⌘+Shift+P')
  })

  it('tooltips write the modifier as Ctrl elsewhere', () => {
    expect(getShortcutText('Mod+,')).toBe('Ctrl+,')
  })
})
