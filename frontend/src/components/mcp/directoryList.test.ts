import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import DirectoryListManager from './DirectoryListManager.vue'
import { resetBackendForTests } from '../../bindings'
import { installFakeBindings, type FakeBindings } from '../../test/fakeBindings'

let fake: FakeBindings | undefined
beforeEach(() => {
  resetBackendForTests()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  fake?.uninstall()
  vi.restoreAllMocks()
})

describe('DirectoryListManager', () => {
  it('a browsed folder replaces its entry, a cancelled dialog changes nothing, blank entries are left out', async () => {
    const answers = ['/srv/picked', '']
    fake = installFakeBindings({ 'App.ShowSelectFolderDialog': () => answers.shift() })
    const w = mount(DirectoryListManager, { props: { modelValue: ['/a', '/b'] } })
    const paths = () => w.findAll('[data-testid="directory-path"]').map((e) => (e.element as HTMLInputElement).value)
    const browse = () => w.findAll('button[title="Browse for directory"]')
    expect(w.findAll('[data-testid="directory-path"]').map((e) => e.attributes('placeholder'))).toEqual([
      'Enter directory path',
      'Enter directory path',
    ])
    expect(w.findAll('button[aria-label="Remove directory"]')).toHaveLength(2)

    await browse()[1].trigger('click')
    await flushPromises()
    await browse()[0].trigger('click')
    await flushPromises()
    expect(paths()).toEqual(['/a', '/srv/picked'])
    // The picker opened at each field's path.
    expect(fake.callsOf('App.ShowSelectFolderDialog')).toEqual([['/b'], ['/a']])

    await w.get('[data-testid="directory-add"]').trigger('click')
    await w.findAll('[data-testid="directory-remove"]')[0].trigger('click')
    expect(paths()).toEqual(['/srv/picked', ''])
    expect(w.emitted('update:modelValue')!.map(([v]) => v)).toEqual([['/a', '/srv/picked'], ['/a', '/srv/picked'], ['/srv/picked']])

    await w.findAll('[data-testid="directory-remove"]')[0].trigger('click')
    await w.findAll('[data-testid="directory-remove"]')[0].trigger('click')
    expect(paths()).toEqual([''])
    expect(w.emitted('update:modelValue')!.at(-1)).toEqual([[]])

    // An empty field's picker opens at the root.
    await browse()[0].trigger('click')
    await flushPromises()
    expect(fake.callsOf('App.ShowSelectFolderDialog').at(-1)).toEqual(['/'])
    w.unmount()
  })
})
