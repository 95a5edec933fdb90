// @vitest-environment jsdom
// DOMPurify needs a complete DOM; happy-dom lets some attributes through.
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h, provide, toRaw } from 'vue'
import ChatTextBlock from './ChatTextBlock.vue'
import { useTabsStore } from '../../stores/tabs'
import { installFakeBindings } from '../../test/fakeBindings'
import { useComponentTests } from '../../test/componentTests'
import { untilSettled } from '../../test/limits'
import { keptMarkup, keptSizes } from '../../lib/keptMarkup'
import { goingFarKey, type GoingFar } from '../../lib/nearView'
import type { ChatMessage, TextBlock } from '../../tabs/ChatTab'

// The page's size watcher, told by the test what the layout gave: made before the modules that
// make theirs as they load.
const sizes = vi.hoisted(() => {
  const observed = new Set<Element>()
  const watchers: Array<(entries: unknown[]) => void> = []
  class FakeResizeObserver {
    constructor(private readonly tell: (entries: unknown[]) => void) {
      watchers.push((entries) => this.tell(entries.filter((e) => observed.has((e as { target: Element }).target))))
    }
    observe(el: Element) {
      observed.add(el)
    }
    unobserve(el: Element) {
      observed.delete(el)
    }
    disconnect() {}
  }
  ;(globalThis as Record<string, unknown>).ResizeObserver = FakeResizeObserver
  // A layout that gave each watched element the height `heightOf` says.
  const laidOut = (heightOf: (el: Element) => number) => {
    const entries = [...observed].map((target) => ({ target, borderBoxSize: [{ blockSize: heightOf(target) }], contentRect: { height: heightOf(target) } }))
    for (const tell of watchers) tell(entries)
  }
  return { observed, laidOut }
})

const { mountWith, unmountLast } = useComponentTests()

const text = 'Some **prose** first.\n\n```js\nconst a = 1\nconst b = 2\n```\n\nBetween.\n\n```js\nconst c = 3\n```\n\nThe end.'

// A finished answer's text block, shown with its final form, in a message that tells its parts
// as it goes far (as ChatMessage does); goFar() tells them.
async function shownAnswer() {
  installFakeBindings({})
  const tabs = useTabsStore()
  const tab = tabs.getChatTab(tabs.addProjectChatTab('p1'))!
  const message: ChatMessage = { role: 'assistant', content: { content: [{ type: 'text', text }] } }
  const block = message.content.content[0] as TextBlock
  const goingFar: GoingFar = new Set()
  const Message = defineComponent(() => {
    provide(goingFarKey, goingFar)
    return () => h(ChatTextBlock, { tabId: tab.id, message, block, blockIndex: 0 })
  })
  const w = mountWith(Message, {})
  await vi.waitFor(() => expect(w.findAll('.code-copy-button')).toHaveLength(2), untilSettled)
  await vi.waitFor(() => expect(keptMarkup(toRaw(block), text)).toBeDefined(), untilSettled)
  const area = w.get('[data-role="markdown"]').element
  const fences = Array.from(area.querySelectorAll('.code-block-wrapper'))
  const goFar = () => {
    for (const note of goingFar) note()
  }
  return { block, area, fences, goFar }
}

describe('ChatTextBlock going far out of view', () => {
  // Read from the page as the message goes far, the heights of code blocks just skipped out of
  // sight with it cost WebKit a layout of each (15 to 40 ms a fence) for nothing else.
  it('keeps the heights last laid out, reading none from the page', async () => {
    const { block, area, fences, goFar } = await shownAnswer()
    expect(fences).toHaveLength(2)
    sizes.laidOut((el) => (el === area ? 500 : el === fences[0] ? 120 : el === fences[1] ? 80 : 1))
    // A block skipped with its message is reported out of the layout: its height stays.
    sizes.laidOut((el) => (el === fences[1] ? 0 : el === area ? 500 : el === fences[0] ? 120 : 1))
    const reads = vi.spyOn(Element.prototype, 'getBoundingClientRect')
    goFar()
    expect(reads).not.toHaveBeenCalled()
    expect(keptSizes(toRaw(block), text)).toEqual({ height: 500, blocks: [120, 80] })
  }, 120_000)

  it('reads the heights from the page when no layout has told them', async () => {
    const { block, goFar } = await shownAnswer()
    const reads = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockReturnValue({ height: 42 } as DOMRect)
    goFar()
    expect(reads).toHaveBeenCalledTimes(3)
    expect(keptSizes(toRaw(block), text)).toEqual({ height: 42, blocks: [42, 42] })
  }, 120_000)

  it('stops watching the sizes of what it showed as it leaves the page', async () => {
    const { area, fences } = await shownAnswer()
    expect([area, ...fences].every((el) => sizes.observed.has(el))).toBe(true)
    unmountLast()
    expect([area, ...fences].some((el) => sizes.observed.has(el))).toBe(false)
  }, 120_000)
})
