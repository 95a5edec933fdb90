import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useMRUStore } from './mru'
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
    expect([mru.totalItems, mru.totalPages, mru.paginatedItems.length]).toEqual([41, 3, 20])
    mru.goToPage(4)
    expect(mru.currentPage).toBe(1)
    mru.nextPage()
    mru.nextPage()
    mru.nextPage()
    expect([mru.currentPage, mru.hasNextPage, mru.hasPrevPage]).toEqual([3, false, true])
    expect(mru.paginatedItems.map((e) => e.ID)).toEqual(['c40'])
    mru.removeConversation('c40')
    expect([mru.currentPage, mru.totalPages]).toEqual([2, 2])
  })

  it('filters by project and goes back to page 1', async () => {
    const { mru } = await loaded(5)
    mru.goToPage(1)
    mru.setProjectFilter('p2')
    expect(mru.paginatedItems.map((e) => e.ID)).toEqual(['c1', 'c3'])
    mru.setProjectFilter('')
    expect(mru.totalItems).toBe(5)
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
