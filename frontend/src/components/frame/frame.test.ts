import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import IndexPage from '../../pages/IndexPage.vue'
import GlobalSearchBox from './GlobalSearchBox.vue'
import ProjectSidebarContent from './panels/ProjectSidebarContent.vue'
import CorpusSidebarContent from './panels/CorpusSidebarContent.vue'
import TabsDropdown from './TabsDropdown.vue'
import { autofocus, noAutocomplete } from '../../lib/directives'
import { getBackend, resetBackendForTests } from '../../bindings'
import { virtualKeys } from '../../bindings/virtualBackend'
import { useTabsStore } from '../../stores/tabs'
import { useUiStore } from '../../stores/ui'
import { SearchTab } from '../../tabs'
import { untilSettled } from '../../test/limits'

let pinia: Pinia
const wrappers: VueWrapper[] = []

function mountWith(component: unknown) {
  const w = mount(component as never, {
    attachTo: document.body,
    global: { plugins: [pinia], directives: { autofocus, 'no-autocomplete': noAutocomplete } },
  })
  wrappers.push(w)
  return w
}

beforeEach(() => {
  localStorage.clear()
  resetBackendForTests()
  pinia = createPinia()
  setActivePinia(pinia)
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  while (wrappers.length) wrappers.pop()!.unmount()
  vi.restoreAllMocks()
})

describe('main page', () => {
  it('while the back end has not said whether this is the first run, shows the frame with no page in it', async () => {
    let answer!: (firstRun: boolean) => void
    vi.spyOn(getBackend(), 'IsFirstRun').mockReturnValue(new Promise((ok) => (answer = ok)))
    const w = mountWith(IndexPage)
    await flushPromises()
    expect(w.find('[data-testid="frame"]').exists()).toBe(true)
    // Neither the welcome of an empty tab row nor a chat: the window would show one and
    // take it away the next moment.
    expect(w.find('[data-testid="empty-state"]').exists()).toBe(false)
    expect(w.find('[data-testid="page-container"]').text()).toBe('')
    expect(useTabsStore().tabs).toHaveLength(0)
    answer(false)
    await flushPromises()
    expect(w.find('[data-screen="chat"]').exists()).toBe(true)
    expect(w.find('[data-testid="empty-state"]').exists()).toBe(false)
  })

  it('an empty tab row shows the welcome once the start is decided', async () => {
    const w = mountWith(IndexPage)
    await flushPromises()
    useTabsStore().closeTab(useTabsStore().tabs[0].id)
    await flushPromises()
    expect(w.find('[data-testid="empty-state"]').exists()).toBe(true)
  })

  it('a later start opens one chat tab, active', async () => {
    const w = mountWith(IndexPage)
    await flushPromises()
    const tabs = useTabsStore()
    expect(tabs.tabs.map((t) => t.title)).toEqual(['New Tab'])
    expect(tabs.currentTab?.getType()).toBe('chat')
    expect(w.find('[data-testid="frame"]').exists()).toBe(true)
  })

  it('the first start shows the wizard and opens no tab until it completes, then exactly one', async () => {
    localStorage.setItem(virtualKeys.firstRun, 'true')
    const w = mountWith(IndexPage)
    // The wizard is fetched on demand.
    await vi.waitFor(() => expect(w.find('[data-testid="setup-wizard"]').exists()).toBe(true), untilSettled)
    expect(w.find('[data-testid="frame"]').exists()).toBe(false)
    expect(useTabsStore().tabs).toHaveLength(0)
    const click = async (id: string) => {
      await w.get(`[data-testid="${id}"]`).trigger('click')
      await flushPromises()
    }
    await click('wizard-next')
    await w.get('[data-llm="claude"]').trigger('click')
    await click('wizard-next')
    await w.get('[data-testid="api-key-field"]').setValue('sk-ant-' + 'x'.repeat(30))
    await click('key-test')
    for (const step of ['wizard-next', 'wizard-skip', 'wizard-skip']) await click(step)
    expect(useTabsStore().tabs).toHaveLength(0)
    await click('wizard-next')
    expect(w.find('[data-testid="frame"]').exists()).toBe(true)
    expect(useTabsStore().tabs).toHaveLength(1)
    expect(localStorage.getItem(virtualKeys.firstRun)).toBe('false')
  })

  it('tabs already open are kept: no second chat tab', async () => {
    useTabsStore().addSettingsTab()
    mountWith(IndexPage)
    await flushPromises()
    expect(useTabsStore().tabs.map((t) => t.getType())).toEqual(['settings'])
  })
})

describe('global search', () => {
  async function search(text: string) {
    const w = mountWith(GlobalSearchBox)
    await w.find('#global-search-input').setValue(text)
    await w.find('#global-search-input').trigger('keydown', { key: 'Enter' })
    return w
  }
  const lastSearch = () => useTabsStore().tabs.filter((t) => t instanceof SearchTab).at(-1) as SearchTab | undefined

  it.each([
    ['a chat tab', (t: ReturnType<typeof useTabsStore>) => t.addProjectChatTab('p7'), 'p7'],
    ['a project tab', (t: ReturnType<typeof useTabsStore>) => t.addExistingProjectTab({ id: 'p3', name: 'P' }), 'p3'],
    ['a settings tab', (t: ReturnType<typeof useTabsStore>) => t.addSettingsTab(), ''],
  ])('typed while %s is active is scoped to %j', async (_n, open, scope) => {
    open(useTabsStore())
    const w = await search('  needle  ')
    expect(lastSearch()?.searchQuery).toBe('needle')
    expect(lastSearch()?.projectId).toBe(scope)
    expect((w.find('#global-search-input').element as HTMLInputElement).value).toBe('')
  })

  it('blank text opens nothing', async () => {
    await search('   ')
    expect(lastSearch()).toBeUndefined()
  })
})

describe('list panels', () => {
  const rows = (w: VueWrapper) => w.findAll('[data-panel-index]').slice(1).map((r) => r.text())

  it('the projects panel filters by name, ignoring case, never by description', async () => {
    const w = mountWith(ProjectSidebarContent)
    await flushPromises()
    expect(rows(w)).toEqual(['default', 'Research Notes', 'Website Redesign'])
    await w.find('#projects-search-input').setValue('research')
    expect(rows(w)).toEqual(['Research Notes'])
    await w.find('#projects-search-input').setValue('papers')
    expect(rows(w)).toEqual([])
    expect(w.text()).toContain('No projects found')
  })

  it('the corpus panel also searches descriptions; Escape closes the panel', async () => {
    useUiStore().showSidebarItem('corpus')
    const w = mountWith(CorpusSidebarContent)
    await flushPromises()
    await w.find('#corpus-search-input').setValue('release notes')
    expect(rows(w)).toEqual(['Product DocsManuals and release notes'])
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }))
    expect(useUiStore().isSecondarySidebarVisible).toBe(false)
  })

  it('keys typed into a field of the page beside the open panel stay that field\'s', async () => {
    useUiStore().showSidebarItem('projects')
    const w = mountWith(ProjectSidebarContent)
    await flushPromises()
    const field = document.createElement('textarea')
    document.body.append(field)
    field.focus()
    for (const key of ['Enter', 'ArrowDown', 'ArrowUp', 'Escape']) {
      const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
      field.dispatchEvent(event)
      expect(event.defaultPrevented, key).toBe(false)
    }
    expect(document.activeElement).toBe(field)
    expect(useUiStore().isSecondarySidebarVisible).toBe(true)
    expect(useTabsStore().tabs).toHaveLength(0)
    // In the panel's own field the keys move through the list as before.
    const search = w.find('#projects-search-input').element as HTMLInputElement
    search.focus()
    const down = new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true })
    search.dispatchEvent(down)
    expect(down.defaultPrevented).toBe(true)
    field.remove()
  })

  it('the search field takes the focus when the panel opens', async () => {
    mountWith(ProjectSidebarContent)
    await flushPromises()
    expect(document.activeElement?.id).toBe('projects-search-input')
  })
})

describe('tabs dropdown', () => {
  it('its button shows no tooltip over the open list, and has it back once the list closes', async () => {
    const w = mountWith(TabsDropdown)
    const button = () => w.get('[data-testid="tabs-dropdown-button"]')
    expect(button().attributes('title')).toBe('All tabs')
    await button().trigger('click')
    expect(w.find('[data-testid="tabs-dropdown"]').exists()).toBe(true)
    expect(button().attributes('title')).toBeUndefined()
    expect(button().attributes('aria-label')).toBe('All tabs')
    await button().trigger('click')
    expect(w.find('[data-testid="tabs-dropdown"]').exists()).toBe(false)
    expect(button().attributes('title')).toBe('All tabs')
  })
})
