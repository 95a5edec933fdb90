import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { defaultExcludePatterns, useContextFolderFormStore } from './contextFolderForm'
import { resetBackendForTests } from '../bindings'
import { fails, installFakeBindings } from '../test/fakeBindings'

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackendForTests()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('folder form', () => {
  it('starts a new folder with "load_as_required" and the nine default excludes, fresh each time', () => {
    const form = useContextFolderFormStore()
    form.initializeForm()
    expect(form.$state).toMatchObject({ isActive: true, path: '', inclusionMode: 'load_as_required', includePatterns: [], estimatedTokens: 0 })
    expect(form.excludePatterns).toEqual(['.git', 'node_modules', 'dist', 'build', '.next', '.nuxt', 'coverage', '*.log', '.DS_Store'])
    form.excludePatterns.push('changed')
    form.cleanup()
    form.initializeForm(null)
    expect(form.excludePatterns).toEqual(defaultExcludePatterns)
    expect(defaultExcludePatterns).toHaveLength(9)
  })

  it('opens a folder of mode 2 as "load_as_required" and builds it back as mode 1', () => {
    const form = useContextFolderFormStore()
    form.initializeForm({ path: '/src', inclusion_mode: 2, estimated_tokens: 42 } as never)
    expect(form.inclusionMode).toBe('load_as_required')
    expect(form.excludePatterns).toEqual([])
    const before = Math.floor(Date.now() / 1000)
    const folder = form.buildContextFolder()
    expect(folder).toMatchObject({
      path: '/src',
      inclusion_mode: 1,
      pattern_settings: { include_patterns: [], exclude_patterns: [] },
      estimated_tokens: 42,
      is_hidden: false,
    })
    expect(folder.last_token_update).toBeGreaterThanOrEqual(before)
    form.setInclusionMode('always_include')
    expect(form.buildContextFolder().inclusion_mode).toBe(0)
  })

  it('sends the mode name and patterns to the estimates; a failed preview clears it, a failed estimate keeps the old value', async () => {
    let preview: () => unknown = () => ({ total_size: 10, estimated_tokens: 3, top_items: [] })
    let estimate: () => unknown = () => 1234
    const fake = installFakeBindings({
      'ProjectsService.GetFolderPreview': () => preview(),
      'ProjectsService.EstimateFolderTokens': () => estimate(),
    })
    const form = useContextFolderFormStore()
    form.initializeForm()
    await form.estimateTokens()
    expect(fake.calls).toEqual([])
    form.setPath('/p')
    form.setIncludePatterns(['*.ts'])
    await Promise.all([form.loadFolderPreview(), form.estimateTokens()])
    expect(fake.callsOf('ProjectsService.EstimateFolderTokens')).toEqual([['/p', 'load_as_required', ['*.ts'], defaultExcludePatterns]])
    expect(form.estimatedTokens).toBe(1234)
    expect(form.folderPreview).not.toBeNull()

    preview = fails('gone')
    estimate = fails('gone')
    await Promise.all([form.loadFolderPreview(), form.estimateTokens()])
    expect(form.folderPreview).toBeNull()
    expect(form.estimatedTokens).toBe(1234)
    expect(form.isEstimating || form.isLoadingPreview).toBe(false)
  })
})
