import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, getActivePinia, setActivePinia } from 'pinia'
import { defineComponent, nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { useMRUStore, useMRUView } from './mru'
import { useProjectStore } from './project'
import MRUList from '../components/chat/MRUList.vue'
import { eventBus, resetBackendForTests } from '../bindings'
import { installFakeBindings } from '../test/fakeBindings'

// n entries, newest first, alternating between two projects.
function entries(n: number) {
  return Array.from({ length: n }, (_, i) => ({
    ID: `c${i}`,
    Title: `Conversation ${i}`,
    ProjectID: i % 2 ? 'p2' : 'p1',
    LastUpdated: new Date(Date.UTC(2025, 0, 1, 0, 0, 0) - i * 60_000).toISOString().replace('.000Z', '.123456789Z'),
  }))
}

beforeEach(() => {
  // The last test's store listens to the window still.
  if (getActivePinia()) useMRUStore().cleanupEventListeners()
  setActivePinia(createPinia())
  resetBackendForTests()
})

async function loaded(n: number, extra: Record<string, unknown> = {}) {
  const fake = installFakeBindings({ 'ConversationsService.LoadMRU': entries(n).reverse(), ...extra })
  const mru = useMRUStore()
  await mru.loadMRUItems()
  return { mru, fake }
}

describe('mru store', () => {
  it('loads once, newest first, and pages 41 entries into 3 pages; removing page 3\'s only entry shows page 2', async () => {
    const { mru, fake } = await loaded(41)
    await mru.loadMRUItems()
    expect(fake.callsOf('ConversationsService.LoadMRU')).toEqual([['']])
    expect(mru.allMRUItems[0].ID).toBe('c0')
    expect(mru.allMRUItems[0].LastUpdated.toISOString()).toBe('2025-01-01T00:00:00.123Z')
    const view = useMRUView('')
    expect([view.totalItems.value, view.totalPages.value, view.paginatedItems.value.length]).toEqual([41, 3, 20])
    view.goToPage(4)
    expect(view.currentPage.value).toBe(1)
    view.nextPage()
    view.nextPage()
    view.nextPage()
    expect([view.currentPage.value, view.hasNextPage.value, view.hasPrevPage.value]).toEqual([3, false, true])
    expect(view.paginatedItems.value.map((e) => e.ID)).toEqual(['c40'])
    mru.removeConversation('c40')
    expect([view.currentPage.value, view.totalPages.value]).toEqual([2, 2])
  })

  it('gives each list its own project filter and page', async () => {
    const { mru } = await loaded(45)
    const p2 = useMRUView('p2')
    const all = useMRUView('')
    all.goToPage(3)
    expect(p2.paginatedItems.value.map((e) => e.ID).slice(0, 3)).toEqual(['c1', 'c3', 'c5'])
    expect([p2.totalItems.value, p2.currentPage.value, all.totalItems.value, all.currentPage.value]).toEqual([22, 1, 45, 3])
    mru.removeProjectConversations('p2')
    expect([p2.totalItems.value, all.totalItems.value, all.currentPage.value]).toEqual([0, 23, 2])
  })

  it('follows created, renamed, moved and deleted conversations from page events', async () => {
    const { mru } = await loaded(3)
    eventBus.emit('conversation:title_updated', { id: 'c2', title: 'Renamed', projectID: 'p1', lastUpdated: '2026-01-01T00:00:00.5Z' })
    expect(mru.allMRUItems.map((e) => [e.ID, e.Title])).toEqual([['c2', 'Renamed'], ['c0', 'Conversation 0'], ['c1', 'Conversation 1']])
    eventBus.emit('conversation:created', { id: 'n', title: 'New', projectID: 'p1', lastUpdated: '2027-01-01T00:00:00Z' })
    eventBus.emit('conversation:moved', { id: 'c1', title: 'x', fromProjectID: 'p2', toProjectID: 'p9', lastUpdated: '2028-01-01T00:00:00Z' })
    eventBus.emit('conversation:moved', { id: 'gone', title: 'Elsewhere', fromProjectID: 'a', toProjectID: 'b', lastUpdated: '2020-01-01T00:00:00Z' })
    eventBus.emit('conversation:deleted', { id: 'c0', projectID: 'p1', lastUpdated: '' })
    expect(mru.allMRUItems.map((e) => `${e.ID}@${e.ProjectID}`)).toEqual(['c1@p9', 'n@p1', 'c2@p1', 'gone@b'])
  })

  it('deletes with the entry\'s project and moves only when needed', async () => {
    const { mru, fake } = await loaded(2, {
      'ConversationsService.DeleteConversation': undefined,
      'ConversationsService.MoveConversationToProject': undefined,
    })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const moved: unknown[] = []
    eventBus.on('conversation:moved', (v) => moved.push(v))
    await mru.moveConversation('c1', 'p2')
    await expect(mru.moveConversation('missing', 'p1')).rejects.toThrow('Conversation not found in MRU list')
    await mru.moveConversation('c1', 'p3')
    expect(fake.callsOf('ConversationsService.MoveConversationToProject')).toEqual([['c1', 'p2', 'p3']])
    expect(moved).toMatchObject([{ id: 'c1', title: 'Conversation 1', fromProjectID: 'p2', toProjectID: 'p3' }])
    expect(mru.allMRUItems.find((e) => e.ID === 'c1')?.ProjectID).toBe('p3')
    await mru.deleteConversation('c1')
    expect(fake.callsOf('ConversationsService.DeleteConversation')).toEqual([['c1', 'p3']])
    expect(mru.allMRUItems.map((e) => e.ID)).toEqual(['c0'])
  })

  it('reports a failed load', async () => {
    installFakeBindings({ 'ConversationsService.LoadMRU': () => { throw 'disk gone' } })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const mru = useMRUStore()
    await mru.loadMRUItems()
    expect([mru.error, mru.isLoading, mru.isFullyLoaded]).toEqual(['Failed to load recent conversations', false, false])
  })
})

describe('recent-conversation lists', () => {
  const Both = defineComponent({
    components: { MRUList },
    props: { project: { type: String, default: 'p2' } },
    template: '<div><div id="home"><MRUList /></div><div id="project"><MRUList :project-i-d="project" /></div></div>',
  })
  const ids = (w: ReturnType<typeof mount>, where: string) =>
    w.findAll(`${where} [data-testid="mru-card"]`).map((c) => c.attributes('data-id'))

  it('a project\'s list and the home list, shown at once, each show their own entries', async () => {
    installFakeBindings({ 'ConversationsService.LoadMRU': entries(4) })
    const w = mount(Both, { attachTo: document.body })
    await flushPromises()
    expect(ids(w, '#home')).toEqual(['c0', 'c1', 'c2', 'c3'])
    expect(ids(w, '#project')).toEqual(['c1', 'c3'])
    await w.setProps({ project: 'p1' })
    expect(ids(w, '#project')).toEqual(['c0', 'c2'])
    expect(ids(w, '#home')).toEqual(['c0', 'c1', 'c2', 'c3'])
    w.unmount()
  })

  it('drops a deleted project\'s conversations and reads the list again when the window comes back', async () => {
    let stored = entries(4)
    const fake = installFakeBindings({ 'ConversationsService.LoadMRU': () => stored, 'ProjectsService.DeleteProject': undefined })
    const w = mount(Both, { attachTo: document.body })
    await flushPromises()
    await useProjectStore().deleteProject('p2')
    await nextTick()
    expect(ids(w, '#home')).toEqual(['c0', 'c2'])
    expect(ids(w, '#project')).toEqual([])
    // Another window over the same data added a conversation meanwhile.
    stored = [{ ID: 'x', Title: 'From elsewhere', ProjectID: 'p1', LastUpdated: '2030-01-01T00:00:00Z' }, ...entries(4).filter((e) => e.ProjectID === 'p1')]
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(ids(w, '#home')).toEqual(['x', 'c0', 'c2'])
    expect(fake.callsOf('ConversationsService.LoadMRU')).toEqual([[''], ['']])
    w.unmount()
  })
})
