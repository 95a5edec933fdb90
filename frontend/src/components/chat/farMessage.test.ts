import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import ChatMessage, { nearViewKey } from './ChatMessage.vue'
import { useTabsStore } from '../../stores/tabs'
import { installFakeBindings } from '../../test/fakeBindings'
import { resetBackendForTests } from '../../bindings'
import { untilSettled } from '../../test/limits'
import { takeApart } from '../../lib/takeApart'
import type { ChatMessage as Message } from '../../tabs/ChatTab'

describe('takeApart', () => {
  it('takes a tree out about a budget of elements a call, large subtrees from the inside', () => {
    // One subtree far over the budget, then small ones, as a long fence among paragraphs.
    const root = document.createElement('div')
    const big = document.createElement('pre')
    for (let i = 0; i < 40; i++) {
      const chunk = document.createElement('span')
      for (let j = 0; j < 50; j++) chunk.append(document.createElement('span'), '\n')
      big.append(chunk)
    }
    root.append(big)
    for (let i = 0; i < 300; i++) root.append(document.createElement('p'))
    const all = root.getElementsByTagName('*').length
    const steps: number[] = []
    for (let left = all; ; ) {
      const done = takeApart(root, 500)
      const now = root.getElementsByTagName('*').length
      steps.push(left - now)
      left = now
      if (done) break
      expect(steps.length).toBeLessThan(100)
    }
    expect(root.childNodes.length).toBe(0)
    expect(steps.reduce((a, b) => a + b, 0)).toBe(all)
    // A chunk more than the budget at most, however large the subtree it is taken from.
    expect(Math.max(...steps)).toBeLessThanOrEqual(500 + 51)
  })
})

describe('a long answer going far out of view', () => {
  const frames: FrameRequestCallback[] = []
  beforeEach(() => {
    resetBackendForTests()
    setActivePinia(createPinia())
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    // Frames come only when the test runs them.
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => {})
    vi.stubGlobal('IntersectionObserver', class { observe() {} unobserve() {} disconnect() {} })
  })
  afterEach(() => {
    frames.length = 0
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  it('takes its elements out a bounded number a frame, held at its height, then holds only that', async () => {
    installFakeBindings({})
    const tabs = useTabsStore()
    const tab = tabs.getChatTab(tabs.addProjectChatTab('p1'))!
    const items = Array.from({ length: 6000 }, (_, i) => `- item **${i}**`).join('\n')
    const message: Message = { role: 'assistant', content: { content: [{ type: 'text', text: `A long list.\n\n${items}\n\nThe end.` }] } }
    const listeners = new Map<Element, (near: boolean) => void>()
    const nearView = { watch: (el: Element, l: (near: boolean) => void) => listeners.set(el, l), unwatch: (el: Element) => listeners.delete(el) }
    const w = mount(ChatMessage, {
      props: { message, tabId: tab.id },
      attachTo: document.body,
      global: { plugins: [], provide: { [nearViewKey]: nearView } },
    })
    try {
      await vi.waitFor(() => expect(w.findAll('[data-role="markdown"] li').length).toBe(6000), untilSettled)
      await flushPromises()
      frames.splice(0).forEach((cb) => cb(0))
      vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ height: 5000, width: 800, top: 0, left: 0, right: 800, bottom: 5000, x: 0, y: 0, toJSON: () => ({}) })
      const count = () => w.element.getElementsByTagName('*').length
      const before = count()
      expect(before).toBeGreaterThan(12_000)

      listeners.get(w.element)!(false)
      await nextTick()
      const steps = [before - count()]
      const content = w.get('.message-content').element as HTMLElement
      expect(content.style.height).toBe('5000px')
      while (!w.element.hasAttribute('data-far')) {
        expect(frames.length).toBe(1)
        const left = count()
        frames.shift()!(0)
        await nextTick()
        steps.push(left - count())
        expect(steps.length).toBeLessThan(50)
      }
      // Each frame took out at most its share: the answer at once held the page as long as all
      // its elements took.
      expect(steps.length).toBeGreaterThan(2)
      expect(Math.max(...steps)).toBeLessThanOrEqual(4100)
      expect(w.get('[data-role="far"]').attributes('style')).toContain('height: 5000px')
      expect(w.find('[data-role="markdown"]').exists()).toBe(false)
    } finally {
      w.unmount()
    }
  })
})
