import { describe, expect, it } from 'vitest'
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
