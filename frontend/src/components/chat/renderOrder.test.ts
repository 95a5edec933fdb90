import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import ChatTextBlock from './ChatTextBlock.vue'

// Each render resolves only when the test says so, in any order.
const pending: { text: string; resolve: (html: string) => void }[] = []
vi.mock('../../lib/markdown', () => ({
  codeMarkerClasses: ['shiki', 'github-dark'],
  renderMarkdown: (text: string) => new Promise<string>((resolve) => pending.push({ text, resolve })),
}))

describe('ChatTextBlock renders', () => {
  it('never lets a render that finishes late overwrite a newer one', async () => {
    const message = { role: 'user', content: { content: [{ type: 'text', text: 'one' }] } }
    const w = mount(ChatTextBlock as never, {
      props: { tabId: 'none', message, block: { type: 'text', text: 'one' }, blockIndex: 0 } as never,
      global: { plugins: [createPinia()] },
    })
    await w.setProps({ block: { type: 'text', text: 'two' } } as never)
    expect(pending.map((p) => p.text)).toEqual(['one', 'two'])
    pending[1].resolve('<p>two</p>')
    await flushPromises()
    pending[0].resolve('<p>one</p>')
    await flushPromises()
    expect(w.get('[data-role="markdown"]').text()).toBe('two')
  })
})
