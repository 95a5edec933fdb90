// @vitest-environment jsdom
// DOMPurify needs a complete DOM; happy-dom lets some attributes through.
import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import ChatBox from './ChatBox.vue'
import { MarkdownStream, renderMarkdown } from '../../lib/markdown'
import { eventBus } from '../../bindings'
import { useTabsStore } from '../../stores/tabs'
import { installFakeBindings } from '../../test/fakeBindings'
import { useComponentTests } from '../../test/componentTests'
import { untilSettled } from '../../test/limits'
import { shownMarkup, withoutChunks } from '../../test/shownMarkup'
import { addCopyButtons } from '../../lib/markdownDom'

useComponentTests()

// Updates of each component, by name, as the page makes them.
const updates = new Map<string, number>()
const counting = {
  beforeUpdate(this: { $options: { __name?: string } }) {
    const name = this.$options.__name ?? '?'
    updates.set(name, (updates.get(name) ?? 0) + 1)
  },
}

// The markup of a rendered area as it was before its code blocks got their copy buttons.
function withoutCopyButtons(area: Element): string {
  const copy = withoutChunks(area)
  for (const wrapper of Array.from(copy.querySelectorAll('.code-block-wrapper'))) wrapper.replaceWith(wrapper.querySelector('pre')!)
  return copy.innerHTML
}

// A chat tab whose answer streams on its channel until `end` lets the turn
// finish; `prepare` shapes the tab before the chat box is mounted.
async function streamingTurn(question: string, prepare?: (tab: NonNullable<ReturnType<ReturnType<typeof useTabsStore>['getChatTab']>>) => void, mixins: object[] = []) {
  let release!: () => void
  installFakeBindings({
    'ConversationsService.CreateUniqueConversationID': 'c1',
    'ConversationsService.StreamingConversationWithOptions': () => new Promise<void>((ok) => (release = ok)),
    'ConversationsService.HasConversationLog': false,
  })
  const tabs = useTabsStore()
  const tab = tabs.getChatTab(tabs.addProjectChatTab('p1'))!
  prepare?.(tab)
  const w = mount(ChatBox as never, { props: { tabId: tab.id } as never, attachTo: document.body, global: { mixins } })
  const turn = tab.sendUserMessage(question, 'm')
  await vi.waitFor(() => expect(tab.activeStreamChannel).toBe('c1stream'), untilSettled)
  const channel = tab.activeStreamChannel
  const answer = () => w.findAll('[data-role="assistant"]').at(-1)!
  const end = async () => {
    eventBus.emit(channel, { type: 'end' })
    release()
    await turn
  }
  // Shows the first words and lets their follow of the bottom pass; from then on each follow
  // of the list is counted.
  const countFollowsAfterFirstWords = async (): Promise<() => number> => {
    eventBus.emit(channel, { type: 'chunk', content: 'The first words.\n\n' })
    await vi.waitFor(() => expect(answer().find('[data-role="markdown"]').text()).toContain('The first words.'), untilSettled)
    await flushPromises()
    await nextFrame()
    await nextFrame()
    const list = w.find('[data-testid="message-list"]').element as HTMLElement
    let follows = 0
    Object.defineProperty(list, 'scrollTop', { configurable: true, get: () => 0, set: () => void follows++ })
    return () => follows
  }
  return { w, channel, answer, end, countFollowsAfterFirstWords }
}

const nextFrame = () => new Promise<void>((ok) => requestAnimationFrame(() => ok()))

describe('ChatBox while an answer streams in', () => {
  it('re-renders neither the list nor any message for a piece of text, and shows the whole answer', async () => {
    const { w, channel, answer, end } = await streamingTurn('Now a long one', (tab) => {
      tab.messages = [
        { role: 'user', content: { content: [{ type: 'text', text: 'Earlier question' }] } },
        { role: 'assistant', content: { content: [{ type: 'text', text: 'An **earlier** answer.' }] } },
      ]
    }, [counting])
    eventBus.emit(channel, { type: 'chunk', content: 'Intro ' })
    await flushPromises()
    const before = new Map(updates)
    const pieces = ['with *some*', ' words.\n\n', '```js\nconst a', ' = 1\n', 'let b = 2\n', '```\n\nAnd', ' the end.']
    for (const piece of pieces) {
      eventBus.emit(channel, { type: 'chunk', content: piece })
      await nextTick()
    }
    await flushPromises()
    expect(updates.get('ChatBox') ?? 0).toBe(before.get('ChatBox') ?? 0)
    expect(updates.get('ChatMessage') ?? 0).toBe(before.get('ChatMessage') ?? 0)

    const text = 'Intro ' + pieces.join('')
    const whole = await renderMarkdown(text)
    await vi.waitFor(() => expect(shownMarkup(answer().find('[data-role="markdown"]').element)).toBe(whole), untilSettled)
    await end()
    await vi.waitFor(() => expect(answer().find('[data-streaming]').exists()).toBe(false), untilSettled)
    expect(answer().find('[data-role="markdown"] .shiki').exists()).toBe(true)
    w.unmount()
  }, 120_000)

  it('hands each render of a streaming answer only the text added since the one before', async () => {
    const { w, channel, answer, end } = await streamingTurn('A long one')

    let handed = 0
    const realUpdate = MarkdownStream.prototype.update
    const realAppend = MarkdownStream.prototype.append
    const spies = [
      vi.spyOn(MarkdownStream.prototype, 'update').mockImplementation(function (this: MarkdownStream, text: string, final: boolean) {
        if (!final) handed += text.length
        return realUpdate.call(this, text, final)
      }),
      vi.spyOn(MarkdownStream.prototype, 'append').mockImplementation(function (this: MarkdownStream, added: string) {
        handed += added.length
        return realAppend.call(this, added)
      }),
    ]
    let text = ''
    for (let part = 0; part < 30; part++) {
      const piece = `Part ${part} says something of its own.\n\n` + '```js\n' + `const v${part} = ${part}\n` + '```\n\n'
      for (let at = 0; at < piece.length; at += 20) eventBus.emit(channel, { type: 'chunk', content: piece.slice(at, at + 20) })
      text += piece
      await vi.waitFor(() => expect(answer().find('[data-role="markdown"]').text()).toContain(`v${part} = ${part}`), untilSettled)
    }
    spies.forEach((s) => s.mockRestore())
    // Read whole at every render, the text would be handed over about fifteen times.
    expect(handed).toBeLessThan(2 * text.length)

    await end()
    await vi.waitFor(() => expect(answer().find('[data-streaming]').exists()).toBe(false), untilSettled)
    expect(withoutCopyButtons(answer().find('[data-role="markdown"]').element)).toBe(await renderMarkdown(text.trim()))
    w.unmount()
  }, 120_000)

  it('keeps its streaming look until the final form with its copy buttons is painted, with no plain or empty moment', async () => {
    const { w, channel, answer, end } = await streamingTurn('Code please')
    const text = 'Here it is.\n\n```js\nconst a = 1\nlet b = a + 1\n```\n\nAnd that is all.'
    for (let at = 0; at < text.length; at += 9) eventBus.emit(channel, { type: 'chunk', content: text.slice(at, at + 9) })
    await vi.waitFor(() => expect(answer().find('[data-role="markdown"]').text()).toContain('that is all'), untilSettled)
    // What the block shows between tasks, where the page may paint it, until the final form.
    const seen = new Set<string>()
    const block = answer().find('.chat-text-block').element
    let sampling = true
    const sample = () => {
      const area = block.querySelector('[data-role="markdown"]')
      const look = block.hasAttribute('data-streaming') ? 'streaming' : 'final'
      seen.add(`${look} ${area ? 'formatted' : 'unformatted'} ${block.querySelectorAll('.code-copy-button').length} ${area?.textContent?.includes('that is all') ? 'whole' : 'short'}`)
      if (sampling) setTimeout(sample, 0)
    }
    sample()
    await end()
    await vi.waitFor(() => expect(answer().find('[data-streaming]').exists()).toBe(false), untilSettled)
    await new Promise((ok) => setTimeout(ok, 20))
    sampling = false
    expect([...seen]).toEqual(['streaming formatted 0 whole', 'final formatted 1 whole'])
    expect(answer().find('[data-role="markdown"]').element.innerHTML).toContain('code-copy-button')
    w.unmount()
  }, 120_000)

  it('gives the code shown while streaming its copy buttons where it stands, moving none of it, in the same markup as an answer shown at once', async () => {
    const { w, channel, answer, end } = await streamingTurn('Two blocks')
    const text = 'First:\n\n```js\nconst a = 1\n```\n\n- a list\n\n  ```python\n  x = 2\n  ```\n\nLast:\n\n```bash\necho 3\n```\n\nDone.'
    // Its grammars are there, as for any answer after the first (the code of one shown plain
    // while they load is shown again once they are).
    const once = document.createElement('div')
    once.innerHTML = await renderMarkdown(text)
    for (let at = 0; at < text.length; at += 9) eventBus.emit(channel, { type: 'chunk', content: text.slice(at, at + 9) })
    await vi.waitFor(() => expect(answer().find('[data-role="markdown"]').text()).toContain('Done.'), untilSettled)
    const area = answer().find('[data-role="markdown"]').element
    const moved: string[] = []
    const note = (records: MutationRecord[]) => {
      for (const r of records) for (const n of Array.from(r.removedNodes)) if (n instanceof Element && (n.matches('pre') || n.querySelector('pre'))) moved.push(n.textContent ?? '')
    }
    const watcher = new MutationObserver(note)
    watcher.observe(area, { childList: true, subtree: true })
    await end()
    await vi.waitFor(() => expect(area.querySelectorAll('.code-copy-button').length).toBe(3), untilSettled)
    note(watcher.takeRecords())
    watcher.disconnect()
    expect(moved).toEqual([])
    addCopyButtons(once)
    expect(withoutChunks(area).innerHTML).toBe(once.innerHTML)
    w.unmount()
  }, 120_000)

  it('shows the final form at the turn\'s end without waiting out the rest after a long render', async () => {
    const { w, channel, answer, end } = await streamingTurn('Slow page')
    const realAppend = MarkdownStream.prototype.append
    // Every render "took" a quarter of an hour: the next streaming one comes half an hour later.
    const slow = vi.spyOn(MarkdownStream.prototype, 'append').mockImplementation(async function (this: MarkdownStream, added: string) {
      const out = await realAppend.call(this, added)
      this.busy = 900_000
      return out
    })
    eventBus.emit(channel, { type: 'chunk', content: 'Some code:\n\n```js\nconst a = 1\n```\n\nThe first words' })
    await vi.waitFor(() => expect(answer().find('[data-role="markdown"]').text()).toContain('The first words'), untilSettled)
    eventBus.emit(channel, { type: 'chunk', content: ' and the last.' })
    await end()
    await vi.waitFor(() => expect(answer().find('.code-copy-button').exists()).toBe(true), untilSettled)
    expect(answer().find('[data-role="markdown"]').text()).toContain('and the last.')
    slow.mockRestore()
    w.unmount()
  }, 300_000)

  it('renders a fast stream of cheap pieces no more often than every 50 ms', async () => {
    const { w, channel, answer, end } = await streamingTurn('Many pieces')
    const starts: number[] = []
    const append = MarkdownStream.prototype.append
    const counted = vi.spyOn(MarkdownStream.prototype, 'append').mockImplementation(function (this: MarkdownStream, added: string) {
      starts.push(performance.now())
      return append.call(this, added)
    })
    for (let i = 0; starts.length < 8; i++) {
      eventBus.emit(channel, { type: 'chunk', content: `word ${i} ` })
      await nextFrame()
    }
    counted.mockRestore()
    const gaps = starts.slice(1).map((at, i) => at - starts[i])
    // A timer may fire a little early against the page's clock.
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(45)
    await vi.waitFor(() => expect(answer().find('[data-role="markdown"]').text()).toContain('word'), untilSettled)
    await end()
    w.unmount()
  }, 120_000)

  it('follows the bottom of the list when the answer shows more, not for pieces it has not shown yet', async () => {
    const { w, channel, end, countFollowsAfterFirstWords } = await streamingTurn('Follow me')
    const follows = await countFollowsAfterFirstWords()
    // A render that does not end: nothing more is shown while pieces keep coming.
    const held = vi.spyOn(MarkdownStream.prototype, 'append').mockImplementation(() => new Promise(() => {}))
    for (let i = 0; i < 10; i++) {
      eventBus.emit(channel, { type: 'chunk', content: `piece ${i} ` })
      await nextFrame()
      await nextFrame()
    }
    expect(follows()).toBe(0)
    held.mockRestore()
    await end()
    w.unmount()
  }, 120_000)

  it('follows the bottom in the frame that shows more, not a frame later', async () => {
    const { w, channel, answer, end, countFollowsAfterFirstWords } = await streamingTurn('Follow at once')
    const follows = await countFollowsAfterFirstWords()
    // Mutation records come before any later frame: the follow must have come with the paint.
    const area = answer().find('[data-role="markdown"]').element
    const seen: number[] = []
    const watcher = new MutationObserver(() => area.textContent!.includes('More words') && seen.push(follows()))
    watcher.observe(area, { childList: true, subtree: true, characterData: true })
    eventBus.emit(channel, { type: 'chunk', content: 'More words.\n\n' })
    await vi.waitFor(() => expect(seen.length).toBeGreaterThan(0), untilSettled)
    watcher.disconnect()
    expect(seen[0]).toBeGreaterThan(0)
    await end()
    w.unmount()
  }, 120_000)

  it.each([
    ['a thought after the first words, its tag split across pieces', 'Let me see.\n\nFirst <thin', 'king> the plan </thinking>\n\nThe **answer**.', 'the plan'],
    ['an error at the start', '  Erro', 'r: the model went away', undefined],
  ])('reads the whole text of a streaming answer that holds %s', async (_name, first, second, thought) => {
    const { w, channel, answer, end } = await streamingTurn('Think first')
    eventBus.emit(channel, { type: 'chunk', content: first })
    await vi.waitFor(() => expect(answer().find('[data-role="markdown"], [data-role="error-box"]').exists()).toBe(true), untilSettled)
    await flushPromises()
    for (let at = 0; at < second.length; at += 3) eventBus.emit(channel, { type: 'chunk', content: second.slice(at, at + 3) })
    if (thought === undefined) {
      await vi.waitFor(() => expect(answer().find('[data-role="error-box"]').text()).toContain('the model went away'), untilSettled)
    } else {
      await vi.waitFor(() => expect(answer().find('[data-type="thinking"]').exists()).toBe(true), untilSettled)
      await answer().find('[data-type="thinking"] button').trigger('click')
      await vi.waitFor(() => expect(answer().find('[data-role="thought"]').text()).toBe(thought), untilSettled)
      const text = first + second
      const rest = (text.slice(0, text.indexOf('<thinking>')) + text.slice(text.indexOf('</thinking>') + '</thinking>'.length)).trim()
      await vi.waitFor(async () => expect(answer().find('[data-role="markdown"]').element.innerHTML).toBe(await renderMarkdown(rest)), untilSettled)
    }
    await end()
    w.unmount()
  }, 120_000)
})
