// @vitest-environment jsdom
// DOMPurify needs a complete DOM; happy-dom lets some attributes through.
import { describe, expect, it, vi } from 'vitest'
import ChatTextBlock from './ChatTextBlock.vue'
import { pendingClass, renderMarkdown } from '../../lib/markdown'
import { keepMarkup, keptMarkup } from '../../lib/keptMarkup'
import { nextTick, toRaw } from 'vue'
import { useTabsStore } from '../../stores/tabs'
import { installFakeBindings } from '../../test/fakeBindings'
import { useComponentTests } from '../../test/componentTests'
import { asShown, shownMarkup, withoutChunks } from '../../test/shownMarkup'
import { addCopyButtons } from '../../lib/markdownDom'
import type { ChatMessage, TextBlock } from '../../tabs/ChatTab'
import { untilSettled } from '../../test/limits'

const { mountWith, unmountLast } = useComponentTests()

// A chat tab whose one answer is streaming, its text block mounted; show(text)
// hands the block the answer's text so far.
function streamingBlock() {
  installFakeBindings({})
  const tabs = useTabsStore()
  const tab = tabs.getChatTab(tabs.addProjectChatTab('p1'))!
  tab.messages = [{ role: 'assistant', content: { content: [{ type: 'text', text: '' }] } }]
  tab.inProgress = true
  const message = tab.messages[0] as ChatMessage
  const w = mountWith(ChatTextBlock, { tabId: tab.id, message, block: message.content.content[0], blockIndex: 0 })
  const show = async (text: string) => {
    const block: TextBlock = { type: 'text', text }
    message.content.content[0] = block
    await w.setProps({ block } as never)
  }
  return { tab, w, show }
}

describe('ChatTextBlock while an answer streams in', () => {
  it.each([
    ['js', 'const s = `a\n\nb ${x}`\n/* a comment\n   over lines */\nfunction f() {\n  return "<b>q</b>"\n}\n'],
    ['python', 'def f():\n    """doc\n\n    more"""\n    return 1\n\nprint(f())\n'],
    ['bash', 'cat <<EOF\nhere $x\nEOF\necho "done" </code></pre><img src=x onerror=alert(1)>\n'],
  ])('shows a %s fence growing line by line as one render of the text so far', async (lang, code) => {
    const { w, show } = streamingBlock()
    const text = 'Intro.\n\n```' + lang + '\n' + code + '```\n\nAfter.\n'
    for (let end = 10; end < text.length + 7; end += 7) {
      const part = text.slice(0, end)
      await show(part)
      const whole = asShown(await renderMarkdown(part.trim()))
      await vi.waitFor(() => expect(shownMarkup(w.find('[data-role="markdown"]').element)).toBe(whole), untilSettled)
    }
  }, 120_000)

  it('keeps the painted code of a long fence when it closes, and shows the answer as one render', async () => {
    const { w, show } = streamingBlock()
    const code = Array.from({ length: 200 }, (_, i) => `let v${i} = ${i} // line ${i}`).join('\n')
    const text = 'Intro.\n\n```js\n' + code + '\n```\n\nAfter.\n'
    const showUpTo = async (end: number) => {
      await show(text.slice(0, end))
      const whole = asShown(await renderMarkdown(text.slice(0, end).trim()))
      await vi.waitFor(() => expect(shownMarkup(w.find('[data-role="markdown"]').element)).toBe(whole), untilSettled)
    }
    const close = text.lastIndexOf('```') + 4
    await showUpTo(close - 400)
    await showUpTo(close - 200)
    const painted = w.find('[data-role="markdown"] pre code').element
    await showUpTo(close + 3)
    expect(w.find('[data-role="markdown"] pre code').element).toBe(painted)
    await showUpTo(text.length)
    expect(w.find('[data-role="markdown"] pre code').element).toBe(painted)
  }, 120_000)
})

describe('ChatTextBlock after a fence streamed in faster than it was highlighted', () => {
  // Closed far behind its highlighted lines, the fence is shown plain and then put in again
  // highlighted in the page; the markup kept of the final form must be the highlighted one, or
  // the answer is rendered anew (and laid out at other heights) whenever it comes back.
  it('keeps its final form highlighted, and is put back from it when mounted again', async () => {
    const { tab, w, show } = streamingBlock()
    const code = Array.from({ length: 200 }, (_, i) => `const w${i} = "<${i}>" // line ${i}`).join('\n')
    const sofar = 'Intro.\n\n```js\n' + code + '\nconst last'
    const text = 'Intro.\n\n```js\n' + code + '\nconst last = 1\n```\n\nAfter.\n\nMore'
    const area = () => w.find('[data-role="markdown"]')
    await show(sofar)
    await vi.waitFor(() => expect(area().exists() && area().find('pre').exists()).toBe(true), untilSettled)
    await show(text)
    await vi.waitFor(() => expect(area().text()).toContain('More'), untilSettled)
    tab.inProgress = false
    await vi.waitFor(() => expect(area().find('.code-copy-button').exists()).toBe(true), untilSettled)
    expect(area().find(`pre.${pendingClass}`).exists()).toBe(false)
    const whole = asShown(await renderMarkdown(text))
    const withButtons = document.createElement('div')
    withButtons.innerHTML = whole
    addCopyButtons(withButtons)
    expect(withoutChunks(area().element).innerHTML).toBe(withButtons.innerHTML)
    const message = tab.messages[0] as ChatMessage
    const block = message.content.content[0] as TextBlock
    const kept = keptMarkup(toRaw(block), text)
    expect(kept).toBeDefined()
    expect(asShown(kept!.parts.join(''))).toBe(whole)

    const again = mountWith(ChatTextBlock, { tabId: tab.id, message, block, blockIndex: 0 })
    expect(again.find('[data-role="plain"]').exists()).toBe(false)
    await vi.waitFor(() => expect(again.find('.code-copy-button').exists()).toBe(true), untilSettled)
    expect(withoutChunks(again.get('[data-role="markdown"]').element).innerHTML).toBe(withButtons.innerHTML)
  }, 120_000)
})

describe('ChatTextBlock shown again after its markup has gone', () => {
  // Other answers took the kept markup's budget: the block is rendered anew from its text. At
  // a guessed height (its plain text, then its code skipped at a default size) it moved all
  // below it by thousands of pixels as it came back near the view.
  it('is rendered anew held at the sizes it was laid out at, with no plain text meanwhile', async () => {
    installFakeBindings({})
    const tabs = useTabsStore()
    const tab = tabs.getChatTab(tabs.addProjectChatTab('p1'))!
    const fence = (i: number) => '```js\n' + Array.from({ length: 20 }, (_, j) => `const v${i}_${j} = ${j}`).join('\n') + '\n```'
    const text = `Intro.\n\n${fence(1)}\n\nBetween.\n\n${fence(2)}\n\nThe end.`
    const message: ChatMessage = { role: 'assistant', content: { content: [{ type: 'text', text }] } }
    const block = message.content.content[0] as TextBlock
    const first = mountWith(ChatTextBlock, { tabId: tab.id, message, block, blockIndex: 0 })
    await vi.waitFor(() => expect(first.findAll('.code-copy-button')).toHaveLength(2), untilSettled)
    // Laid out: the area 900 px high, its code blocks 300 and 400.
    const heights = new Map<Element, number>([[first.get('[data-role="markdown"]').element, 900]])
    first.findAll('.code-block-wrapper').forEach((b, i) => heights.set(b.element, [300, 400][i]))
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return { height: heights.get(this) ?? 0, width: 800, top: 0, left: 0, right: 800, bottom: 0, x: 0, y: 0, toJSON: () => ({}) }
    })
    unmountLast()
    keepMarkup({}, 'others', ['x'.repeat(16_000_001)])
    expect(keptMarkup(toRaw(block), text)).toBeUndefined()

    const again = mountWith(ChatTextBlock, { tabId: tab.id, message, block, blockIndex: 0 })
    expect(again.find('[data-role="plain"]').exists()).toBe(false)
    const area = again.get('[data-role="markdown"]').element as HTMLElement
    await nextTick()
    expect(area.style.minHeight).toBe('900px')
    await vi.waitFor(() => expect(again.findAll('.code-copy-button')).toHaveLength(2), untilSettled)
    expect(area.style.minHeight).toBe('')
    const pinned = again.findAll('.code-block-wrapper').map((b) => (b.element as HTMLElement).style.getPropertyValue('contain-intrinsic-block-size'))
    expect(pinned).toEqual(['300px', '400px'])
  }, 120_000)
})

describe('ChatTextBlock while a grammar loads', () => {
  it('shows the code plain at first, then highlighted in its place, the rest of the answer left as it is', async () => {
    const { w, show } = streamingBlock()
    // No other test of this file loads the C++ grammar.
    const text = 'Intro.\n\n```cpp\n#include <vector>\nint main() { return 0; }  // <b>x</b>\n```\n\nAfter the code.\n\nStill'
    await show(text)
    const area = () => w.find('[data-role="markdown"]')
    await vi.waitFor(() => expect(area().exists() && area().text()).toContain('Still'), untilSettled)
    const first = area().find('pre')
    expect(first.classes()).toContain('code-pending')
    expect(first.text()).toBe('#include <vector>\nint main() { return 0; }  // <b>x</b>')
    const intro = area().find('p').element

    const whole = asShown(await renderMarkdown(text))
    await vi.waitFor(() => expect(shownMarkup(area().element)).toBe(whole), untilSettled)
    expect(area().find('p').element).toBe(intro)
    expect(area().find('pre').classes()).toContain('language-cpp')
    w.unmount()
  }, 120_000)

  it('gives an answer whose turn ends before its grammar is there its final form from what it shows', async () => {
    const { tab, w, show } = streamingBlock()
    // No other test of this file loads the Go grammar.
    const text = 'Intro.\n\n```go\npackage main\n\nfunc main() { println("<b>") }\n```\n\nAfter the code.'
    await show(text)
    const area = () => w.find('[data-role="markdown"]')
    await vi.waitFor(() => expect(area().exists() && area().text()).toContain('After the code.'), untilSettled)
    expect(area().find('pre').classes()).toContain('code-pending')
    const intro = area().find('p').element
    tab.inProgress = false

    await vi.waitFor(() => expect(area().find('.code-copy-button').exists()).toBe(true), untilSettled)
    const once = document.createElement('div')
    once.innerHTML = await renderMarkdown(text)
    addCopyButtons(once)
    expect(withoutChunks(area().element).innerHTML).toBe(once.innerHTML)
    // Not rendered again whole: what was shown stays, its code put in again highlighted.
    expect(area().find('p').element).toBe(intro)
    w.unmount()
  }, 120_000)
})

describe('ChatTextBlock leaving the page', () => {
  // WebKit frees a removed element only once no script object stands for it, which can wait
  // long (see releaseMarkup): what the block showed is emptied as it goes, lines and all.
  it('empties what it showed as it leaves the page, down to the lines of its code', async () => {
    installFakeBindings({})
    const tabs = useTabsStore()
    const tab = tabs.getChatTab(tabs.addProjectChatTab('p1'))!
    const text = 'Some **prose** first.\n\n```js\nconst a = 1\nconst b = 2\n```\n\nThe end.'
    const message: ChatMessage = { role: 'assistant', content: { content: [{ type: 'text', text }] } }
    const w = mountWith(ChatTextBlock, { tabId: tab.id, message, block: message.content.content[0], blockIndex: 0 })
    await vi.waitFor(() => expect(w.findAll('.code-copy-button')).toHaveLength(1), untilSettled)
    const area = w.get('[data-role="markdown"]').element
    const lines = Array.from(area.querySelectorAll('.line'))
    const prose = area.querySelector('p')!
    expect(lines.map((l) => l.textContent).filter(Boolean)).toEqual(['const a = 1', 'const b = 2'])
    w.unmount()
    expect(area.childNodes).toHaveLength(0)
    expect(prose.childNodes).toHaveLength(0)
    for (const line of lines) expect(line.childNodes).toHaveLength(0)
  }, 120_000)
})
