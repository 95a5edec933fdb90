import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useProjectStore } from './project'
import { eventBus, resetBackendForTests } from '../bindings'
import { fails, installFakeBindings } from '../test/fakeBindings'
import { untilSettled } from '../test/limits'

const folder = (path: string, tokens: number | undefined, hidden = false) => ({
  path,
  inclusion_mode: 0,
  pattern_settings: { include_patterns: [], exclude_patterns: [] },
  estimated_tokens: tokens,
  is_hidden: hidden,
  last_token_update: 0,
})

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackendForTests()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('project store', () => {
  it('shows an added memory at once and replaces its temporary id; a failure removes it again', async () => {
    let answer: () => unknown = () => 'm-1'
    installFakeBindings({ 'ProjectsService.AddMemory': () => answer() })
    const store = useProjectStore()
    const adding = store.addMemory('p', 'remember this')
    expect(store.getProjectMemories('p')).toMatchObject([{ content: 'remember this' }])
    expect(store.getProjectMemories('p')[0].id).toMatch(/^temp-\d+$/)
    await adding
    expect(store.getProjectMemories('p')).toEqual([{ id: 'm-1', content: 'remember this' }])

    answer = fails('disk full')
    await expect(store.addMemory('p', 'lost')).rejects.toBe('disk full')
    expect(store.getProjectMemories('p')).toEqual([{ id: 'm-1', content: 'remember this' }])
  })

  it('puts back the old content or list when an update or a delete fails', async () => {
    installFakeBindings({
      'ProjectsService.ListInstructions': [{ id: 'i1', content: 'old' }, { id: 'i2', content: 'two' }],
      'ProjectsService.UpdateInstruction': fails('no'),
      'ProjectsService.DeleteInstruction': fails('no'),
    })
    const store = useProjectStore()
    await store.fetchInstructions('p')
    await expect(store.updateInstruction('p', 'i1', 'new')).rejects.toBe('no')
    expect(store.getProjectInstructions('p')[0].content).toBe('old')
    await expect(store.deleteInstruction('p', 'i2')).rejects.toBe('no')
    expect(store.getProjectInstructions('p').map((i) => i.id)).toEqual(['i1', 'i2'])
    expect(store.isLoadingInstructions('p')).toBe(false)
  })

  it('sums visible folder tokens, refreshes and toggles, and undoes a failed folder save', async () => {
    let save: () => unknown = () => undefined
    const fake = installFakeBindings({
      'ProjectsService.ListContextFolders': [folder('/a', 100), folder('/b', 50, true), folder('/c', undefined)],
      'ProjectsService.RefreshProjectFolderTokens': 300,
      'ProjectsService.ToggleProjectFolderVisibility': true,
      'ProjectsService.SaveProjectContext': () => save(),
    })
    const store = useProjectStore()
    await store.refreshContextFolderTokens('p', 0)
    expect(fake.calls).toEqual([])
    await store.fetchContextFolders('p')
    expect(store.getContextFolderTotalTokens('p')).toBe(100)
    const before = Math.floor(Date.now() / 1000)
    await store.refreshContextFolderTokens('p', 0)
    expect(store.getProjectContextFolders('p')[0]).toMatchObject({ estimated_tokens: 300 })
    expect(store.getProjectContextFolders('p')[0].last_token_update).toBeGreaterThanOrEqual(before)
    await store.toggleContextFolderVisibility('p', 0)
    expect(store.getContextFolderTotalTokens('p')).toBe(0)

    await store.deleteContextFolder('p', 1)
    expect(store.getProjectContextFolders('p').map((f) => f.path)).toEqual(['/a', '/c'])
    save = fails('read-only')
    await expect(store.addContextFolderFromDialog('p', folder('/d', 1) as never)).rejects.toBe('read-only')
    expect(store.getProjectContextFolders('p').map((f) => f.path)).toEqual(['/a', '/c'])
  })

  it('keeps the error of a failed project action and refetches on "project:created"', async () => {
    let list: () => unknown = () => {
      throw 'offline'
    }
    installFakeBindings({ 'ProjectsService.ListProjects': () => list() })
    const store = useProjectStore()
    await expect(store.fetchProjects()).rejects.toBe('offline')
    expect(store.error).toBe('offline')
    list = () => [{ id: 'p', name: 'P', description: '', created_at: '2025-01-01T00:00:00.123456789Z', updated_at: '2025-01-01T00:00:00Z' }]
    store.initializeEventListeners()
    eventBus.emit('project:created', { name: 'project.created' })
    await vi.waitFor(() => expect(store.projects.map((p) => p.name)).toEqual(['P']), untilSettled)
    expect(store.projects[0].createdAt.toISOString()).toBe('2025-01-01T00:00:00.123Z')
    expect(store.error).toBeNull()
    store.cleanupEventListeners()
  })
})
