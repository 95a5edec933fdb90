import { describe, expect, it, vi } from 'vitest'
import { untilSettled } from '../../test/limits'
import { flushPromises } from '@vue/test-utils'
import IndexSettings from './IndexSettings.vue'
import { useComponentTests } from '../../test/componentTests'
import { fails, installFakeBindings } from '../../test/fakeBindings'
import { failedFilesMessage, isAbsoluteURL, lastPart, percentDone, resultPreview, validateCorpusForm } from './corpusScreens'

describe('corpus screen rules', () => {
  it('checks the creation form as the page does before the back end sees it', () => {
    const cases: [string, string, object][] = [
      ['', 'd', { name: 'Corpus name is required' }],
      ['   ', 'd', { name: 'Corpus name is required' }],
      [' ab ', 'd', { name: 'Corpus name must be at least 3 characters' }],
      ['abc', '  ', { description: 'Corpus description is required' }],
      ['Field notes', 'from the trip', {}],
    ]
    for (const [name, description, errors] of cases) expect(validateCorpusForm(name, description), name).toEqual(errors)
  })

  it('names paths, counts progress and cuts previews', () => {
    expect(lastPart('/home/me/notes/plan.md')).toBe('plan.md')
    expect(lastPart('C:\\docs\\a.txt')).toBe('a.txt')
    expect(lastPart('plain')).toBe('plain')
    expect(percentDone(1, 3)).toBe(33)
    expect(percentDone(5, 0)).toBe(0)
    expect(failedFilesMessage(['a', 'b'])).toBe('Could not add 2 files: a, b')
    expect(failedFilesMessage(['a', 'b', 'c', 'd'])).toBe('Could not add 4 files: a, b, c...')
    expect(resultPreview('x'.repeat(200))).toBe('x'.repeat(200))
    expect(resultPreview('x'.repeat(201))).toBe(`${'x'.repeat(200)}...`)
    expect(isAbsoluteURL('https://example.com/a')).toBe(true)
    expect(isAbsoluteURL('example.com/a')).toBe(false)
  })
})

describe('index settings screen', () => {
  const { mountWith } = useComponentTests()
  const record = { id: 'c1', name: 'Notes', description: 'd', embedding_model: 'voyage-3', documents: { files: [], folders: [], urls: [] } }
  const running = { corpus_id: 'c1', status: 'running', processed_count: 1, total_documents: 4, failed_count: 0, current_file: '/n/a.md' }

  it('shows why a pause failed, keeps the run on screen, and clears the message once a pause goes through', async () => {
    let pauses = 0
    installFakeBindings({
      'ConversationsService.GetAvailableEmbeddingModels': [{ id: 'voyage-3', name: 'Voyage 3', dimension: 1024, type: 'api' }],
      'App.GetVoyageAPIKey': 'key',
      'CorpusService.GetCorpusIndexState': () => (pauses > 1 ? { ...running, status: 'paused' } : running),
      'CorpusService.PauseCorpusIndexing': () => {
        if (++pauses === 1) throw 'failed to save index state: open /data/corpus/c1/index_state.yaml: permission denied'
      },
    })
    const w = mountWith(IndexSettings, { corpus: record })
    await flushPromises()
    await w.get('[data-testid="pause-indexing"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="index-action-error"]').text()).toBe(
      'failed to save index state: open /data/corpus/c1/index_state.yaml: permission denied',
    )
    expect(w.get('[data-testid="index-status"]').text()).toBe('Indexing in progress...')
    await w.get('[data-testid="pause-indexing"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="index-action-error"]').exists()).toBe(false)
    expect(w.get('[data-testid="index-status"]').text()).toBe('Indexing paused')
  })
  it('shows how far the file in hand has got, as the run stores its chunks', async () => {
    let stored = 120
    installFakeBindings({
      'ConversationsService.GetAvailableEmbeddingModels': [{ id: 'voyage-3', name: 'Voyage 3', dimension: 1024, type: 'api' }],
      'App.GetVoyageAPIKey': 'key',
      'CorpusService.GetCorpusIndexState': () => ({
        ...running,
        current_file: '/n/book.txt',
        next_file: '/n/book.txt',
        next_chunk: stored,
        next_file_chunks: 2000,
      }),
    })
    const w = mountWith(IndexSettings, { corpus: record })
    await flushPromises()
    expect(w.get('[data-testid="index-current-file"]').text()).toBe('Processing: book.txt (120 / 2,000 chunks)')
    stored = 1800
    await vi.waitFor(() => expect(w.get('[data-testid="index-current-file"]').text()).toContain('(1,800 / 2,000 chunks)'), untilSettled)
  })
  // A clear or a change of model that the back end refused is said on the page, and the screen stays as it was.
  const completed = { ...running, status: 'completed', processed_count: 4, current_file: '', last_update_time: '2026-01-01T00:00:00Z' }
  const refusals: { button: string; record: object; answers: Record<string, unknown>; message: string; stays: string; reindexed: number }[] = [
    {
      button: 'clear-index',
      record,
      answers: {
        'CorpusService.GetCorpusIndexState': completed,
        'CorpusService.ClearCompletedCorpusIndex': fails('failed to remove search index directory: Operation not permitted'),
      },
      message: 'failed to remove search index directory: Operation not permitted',
      stays: 'index-completed',
      reindexed: 0,
    },
    {
      button: 'save-reindex',
      record: { ...record, embedding_model: 'voyage-3-lite' },
      answers: {
        'CorpusService.GetCorpusIndexState': completed,
        'CorpusService.UpdateCorpus': fails('failed to save corpus: No space left on device'),
        'CorpusService.ReindexCorpus': running,
      },
      message: 'failed to save corpus: No space left on device',
      stays: 'save-reindex',
      reindexed: 0,
    },
    {
      button: 'save-reindex',
      record: { ...record, embedding_model: 'voyage-3-lite' },
      answers: {
        'CorpusService.GetCorpusIndexState': completed,
        'CorpusService.UpdateCorpus': { ...record, embedding_model: 'voyage-3' },
        'CorpusService.ReindexCorpus': fails('the index of this corpus is in use by another Tolvar window; try again once it is free'),
      },
      message: 'the index of this corpus is in use by another Tolvar window; try again once it is free',
      stays: 'save-reindex',
      reindexed: 1,
    },
  ]
  it.each(refusals)('shows why $button failed ($message)', async ({ button, record: shown, answers, message, stays, reindexed }) => {
    const fake = installFakeBindings({
      'ConversationsService.GetAvailableEmbeddingModels': [
        { id: 'voyage-3', name: 'Voyage 3', dimension: 1024, type: 'api' },
        { id: 'voyage-3-lite', name: 'Voyage 3 Lite', dimension: 512, type: 'api' },
      ],
      'App.GetVoyageAPIKey': 'key',
      ...answers,
    })
    const w = mountWith(IndexSettings, { corpus: shown })
    await flushPromises()
    if (button === 'save-reindex') await w.get('[data-testid="corpus-model-select"]').setValue('voyage-3')
    await flushPromises()
    await w.get(`[data-testid="${button}"]`).trigger('click')
    await flushPromises()
    expect(w.get('[data-testid="index-action-error"]').text()).toBe(message)
    expect(w.find(`[data-testid="${stays}"]`).exists()).toBe(true)
    expect(fake.callsOf('CorpusService.ReindexCorpus')).toHaveLength(reindexed)
  })
})
