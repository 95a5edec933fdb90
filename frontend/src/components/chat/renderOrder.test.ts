import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import ChatTextBlock from './ChatTextBlock.vue'
import { untilSettled } from '../../test/limits'

// Each render resolves only when the test says so.
const pending: { text: string; resolve: (html: string) => void }[] = []
vi.mock('../../lib/markdown', () => ({
  codeMarkerClasses: ['shiki', 'github-dark'],
  pendingClass: 'code-pending',
  MarkdownStream: class {
    busy = 0
    reset() {}
    hasPlain() {
      return false
    }
    update(text: string) {
      return new Promise((resolve) => pending.push({ text, resolve: (html) => resolve({ kind: 'whole', html }) }))
    }
  },
}))

describe('ChatTextBlock renders', () => {
  it('runs one render at a time, and the one after it takes the newest text', async () => {
    const message = { role: 'user', content: { content: [{ type: 'text', text: 'one' }] } }
    const w = mount(ChatTextBlock as never, {
      props: { tabId: 'none', message, block: { type: 'text', text: 'one' }, blockIndex: 0 } as never,
      global: { plugins: [createPinia()] },
    })
    await vi.waitFor(() => expect(pending.map((p) => p.text)).toEqual(['one']), untilSettled)
    // The texts that come in while a render runs wait for it, and only the last is rendered.
    await w.setProps({ block: { type: 'text', text: 'two' } } as never)
    await w.setProps({ block: { type: 'text', text: 'three' } } as never)
    await flushPromises()
    expect(pending.map((p) => p.text)).toEqual(['one'])
    expect(w.get('[data-role="plain"]').text()).toBe('three')
    pending[0].resolve('<p>one</p>')
    await vi.waitFor(() => expect(pending.map((p) => p.text)).toEqual(['one', 'three']), untilSettled)
    // The older form stays until the newer is ready.
    expect(w.get('[data-role="markdown"]').text()).toBe('one')
    pending[1].resolve('<p>three</p>')
    await vi.waitFor(() => expect(w.get('[data-role="markdown"]').text()).toBe('three'), untilSettled)
    expect(w.find('[data-role="plain"]').exists()).toBe(false)
  })
})
