import { describe, expect, it } from 'vitest'
import { errorText, failureText } from './errorText'

describe('errorText', () => {
  it.each([
    ['a rejected text', 'no such project', 'no such project'],
    ['an error object', new Error('disk full'), 'disk full'],
    ['an empty text', '', 'fallback'],
    ['an error without words', new Error(''), 'fallback'],
    ['anything else', { message: 'ignored' }, 'fallback'],
    ['nothing', undefined, 'fallback'],
  ])('%s', (_name, err, want) => {
    expect(errorText(err, 'fallback')).toBe(want)
  })
})

describe('failureText', () => {
  it.each([
    ['a padded text', '  refused \n', 'refused'],
    ['an error object', new Error(' timed out '), 'timed out'],
    ['a blank error', new Error('   '), 'fallback'],
    ['a record with a message', { message: 'bad command' }, 'bad command'],
    ['a record with a detail', { detail: 'no such file' }, 'no such file'],
    ['any other record', { code: 3 }, 'Error: {"code":3}'],
    ['nothing', null, 'fallback'],
  ])('%s', (_name, err, want) => {
    expect(failureText(err, 'fallback')).toBe(want)
  })
})
