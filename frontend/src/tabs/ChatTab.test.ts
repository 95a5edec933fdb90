import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick, watch } from 'vue'
import { ChatTab, type StreamRecord } from './ChatTab'
import { useTabsStore } from '../stores/tabs'
import { eventBus, resetBackendForTests } from '../bindings'
import { installFakeBindings, type FakeBindings } from '../test/fakeBindings'
import { untilSettled } from '../test/limits'

const conv = 'conv-1'

// A back end whose turn sends the given records on "<id>stream", then resolves or rejects.
function scriptedTurn(records: StreamRecord[], outcome: { reject?: string } = {}, extra: Record<string, unknown> = {}): FakeBindings {
  return installFakeBindings({
    'ConversationsService.CreateUniqueConversationID': conv,
    'ConversationsService.StreamingConversationWithOptions': (id: unknown) => {
      for (const r of records) eventBus.emit(`${id}stream`, r)
      if (outcome.reject !== undefined) throw outcome.reject
      return { model: 'm', usage: { input_tokens: 1, output_tokens: 2 } }
    },
    'ConversationsService.StopConversationStream': undefined,
    ...extra,
  })
}

function listen(name: string): unknown[] {
  const seen: unknown[] = []
  eventBus.on(name, (v) => seen.push(v))
  return seen
}

const answerOf = (tab: ChatTab) => tab.messages[tab.messages.length - 1]
const end: StreamRecord = { type: 'end', content: 'This conversation ended' }

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackendForTests()
  vi.restoreAllMocks()
})

describe('ChatTab turn', () => {
  it('streams a text answer, takes usage, model and exchange id, and announces the new conversation', async () => {
    const fake = scriptedTurn([
      { type: 'title_update', title_update: 'Dated title' },
      { type: 'start', exchange_id: 'ex-1' },
      { type: 'chunk', content: 'Hel' },
      { type: 'chunk', content: '' },
      { type: 'chunk', content: 'lo' },
      { type: 'complete', model: 'claude-x', token_usage: { input_tokens: 5, output_tokens: 7 } },
      end,
    ])
    const created = listen('conversation:created')
    const titles = listen('conversation:title_updated')
    const tab = new ChatTab('')
    await tab.sendUserMessage('  Hi there  ', 'claude-x', ['/tmp/a.txt'])

    expect(fake.callsOf('ConversationsService.StreamingConversationWithOptions')).toEqual([
      [conv, { message: 'Hi there', file_paths: ['/tmp/a.txt'], model_name: 'claude-x' }, 'default'],
    ])
    expect(tab.messages).toEqual([
      { role: 'user', content: { content: [{ type: 'text', text: 'Hi there' }] } },
      {
        role: 'assistant',
        content: { content: [{ type: 'text', text: 'Hello' }] },
        exchange_id: 'ex-1',
        usage: { input_tokens: 5, output_tokens: 7 },
        model: 'claude-x',
      },
    ])
    expect(tab.inProgress).toBe(false)
    expect(tab.convTitle).toBe('Dated title')
    expect(tab.getLastUsedModel()).toBe('claude-x')
    expect(titles).toMatchObject([{ id: conv, title: 'Dated title', projectID: 'default' }])
    expect(created).toMatchObject([{ id: conv, title: 'Dated title', projectID: 'default' }])
    // The listener is gone after the turn.
    eventBus.emit(`${conv}stream`, { type: 'chunk', content: 'late' })
    expect(answerOf(tab).content.content).toEqual([{ type: 'text', text: 'Hello' }])
  })

  it('keeps a thinking section in the text and titles from the message when no title came', async () => {
    const long = 'x'.repeat(60)
    scriptedTurn([
      { type: 'title_update', title_update: '' },
      { type: 'start' },
      { type: 'chunk', content: '<thinking>plan</thinking>' },
      { type: 'chunk', content: 'Answer' },
      { type: 'complete', model: 'm' },
      end,
    ])
    const tab = new ChatTab('p1')
    await tab.sendUserMessage(long, 'm')
    expect(answerOf(tab).content.content).toEqual([{ type: 'text', text: '<thinking>plan</thinking>Answer' }])
    expect(answerOf(tab).usage).toBeUndefined()
    expect(tab.convTitle).toBe(`${'x'.repeat(50)}...`)
  })

  it('adds tool blocks with their usage and starts a new text block after a tool result', async () => {
    const useUsage = { tool_id: 't1', tool_name: 'search', operation_type: 'tool_use', input_tokens: 3, output_tokens: 4 }
    const resUsage = { tool_id: 't1', tool_name: 'search_result', operation_type: 'tool_result', input_tokens: 3, output_tokens: 4 }
    scriptedTurn([
      { type: 'start' },
      { type: 'chunk', content: 'Looking' },
      { type: 'tool_call', tool_call: { id: 't1', name: 'search', input: { q: 'cats' } }, tool_usage: useUsage },
      { type: 'tool_result', tool_result: { tool_use_id: 't1', content: '[1,2]', is_error: false }, tool_usage: resUsage },
      { type: 'complete', model: 'm', token_usage: { input_tokens: 1, output_tokens: 1 } },
      { type: 'start' },
      { type: 'chunk', content: 'Found' },
      { type: 'complete', model: 'm', token_usage: { input_tokens: 9, output_tokens: 9 } },
      end,
    ])
    const tab = new ChatTab()
    await tab.sendUserMessage('find cats', 'm')
    const answer = answerOf(tab)
    expect(answer.content.content).toEqual([
      { type: 'text', text: 'Looking' },
      { type: 'tool_use', id: 't1', name: 'search', input: { q: 'cats' } },
      { type: 'tool_result', tool_use_id: 't1', content: '[1,2]', is_error: false },
      { type: 'text', text: 'Found' },
    ])
    expect(answer.tool_usage).toEqual([useUsage, resUsage])
    // The last request's usage, not a sum.
    expect(answer.usage).toEqual({ input_tokens: 9, output_tokens: 9 })
  })

  it('a stop keeps the streamed text, shows it was stopped and leaves the tab idle', async () => {
    let release!: () => void
    const fake = installFakeBindings({
      'ConversationsService.CreateUniqueConversationID': conv,
      'ConversationsService.StopConversationStream': () => {
        eventBus.emit(`${conv}stream`, { type: 'stopped' })
        eventBus.emit(`${conv}stream`, end)
        release()
      },
      'ConversationsService.StreamingConversationWithOptions': () => {
        eventBus.emit(`${conv}stream`, { type: 'start' })
        eventBus.emit(`${conv}stream`, { type: 'chunk', content: 'Partial:\n```js\nlet x' })
        return new Promise<void>((ok) => (release = ok))
      },
    })
    const tab = new ChatTab()
    const turn = tab.sendUserMessage('go', 'm')
    await vi.waitFor(() => expect(tab.inProgress && answerOf(tab).content.content.length).toBe(1), untilSettled)
    // A second message while the turn runs is refused.
    const refused = vi.spyOn(console, 'error').mockImplementation(() => {})
    await tab.sendUserMessage('again', 'm')
    expect(refused).toHaveBeenCalled()
    expect(tab.messages).toHaveLength(2)
    await tab.stopStreaming()
    await turn
    expect(fake.callsOf('ConversationsService.StopConversationStream')).toEqual([[conv]])
    expect(tab.inProgress).toBe(false)
    // As the saved answer has it: the open code block closed, then the marker.
    expect(answerOf(tab).content.content).toEqual([
      { type: 'text', text: 'Partial:\n```js\nlet x\n```\n\n[Response interrupted by user]' },
    ])
  })

  it.each([
    ['an error record then a rejection', [{ type: 'start' }, { type: 'chunk', content: 'Half' }, { type: 'error', content: 'boom' }, { type: 'error', content: 'boom' }], 'boom', ['Half', 'Error: boom']],
    ['an error record without content', [{ type: 'error' }], 'x', ['Error: An unknown error occurred while processing your request.']],
    ['a rejection without records', [], 'failed to load project: no such project', ['Error: failed to load project: no such project']],
  ] as [string, StreamRecord[], string, string[]][])('%s gives exactly one error block', async (_name, records, rejection, texts) => {
    scriptedTurn(records, { reject: rejection })
    const created = listen('conversation:created')
    const tab = new ChatTab()
    await tab.sendUserMessage('hi', 'm')
    expect(answerOf(tab).content.content.map((b) => (b as { text: string }).text)).toEqual(texts)
    expect(tab.inProgress).toBe(false)
    expect(created).toEqual([])
  })

  it('shows the sent attachments in the question at once, and says which were not sent', async () => {
    const image = { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo=' } }
    scriptedTurn([
      { type: 'user_message', user_content: [{ type: 'text', text: 'look' }, image] },
      { type: 'attachment_skipped', content: 'Not sent: /src/a.txt (text/plain; charset=utf-8); only images and PDF files can be attached.' },
      { type: 'start' },
      { type: 'chunk', content: 'A cat.' },
      end,
    ])
    const tab = new ChatTab()
    await tab.sendUserMessage('look', 'm', ['/img/cat.png', '/src/a.txt'])
    const question = tab.messages[0]
    expect(question.content.content).toEqual([{ type: 'text', text: 'look' }, image])
    expect(question.notices).toEqual(['Not sent: /src/a.txt (text/plain; charset=utf-8); only images and PDF files can be attached.'])
    expect(answerOf(tab).content.content).toEqual([{ type: 'text', text: 'A cat.' }])
  })

  it('runs under a random 21-character id when the id request fails', async () => {
    const fake = installFakeBindings({
      'ConversationsService.StreamingConversationWithOptions': (id: unknown) => {
        eventBus.emit(`${id}stream`, end)
      },
    })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const tab = new ChatTab()
    await tab.sendUserMessage('hi', 'm')
    expect(tab.conversationID).toMatch(/^[A-Za-z0-9_-]{21}$/)
    expect(fake.callsOf('ConversationsService.StreamingConversationWithOptions')[0][0]).toBe(tab.conversationID)
  })

  it('ignores a blank message', async () => {
    const fake = scriptedTurn([end])
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const tab = new ChatTab()
    await tab.sendUserMessage('   ', 'm')
    expect(tab.messages).toEqual([])
    expect(fake.calls).toEqual([])
  })

  it('changes are seen by a watcher of the stored tab while records stream in', async () => {
    let release!: () => void
    installFakeBindings({
      'ConversationsService.CreateUniqueConversationID': conv,
      'ConversationsService.StreamingConversationWithOptions': () => new Promise<void>((ok) => (release = ok)),
    })
    const tabs = useTabsStore()
    tabs.addChatTab()
    const tab = tabs.getChatTab(tabs.activeTabId!)!
    const seen: string[] = []
    watch(
      () => (tab.messages[1]?.content.content[0] as { text?: string } | undefined)?.text,
      (text) => text && seen.push(text),
    )
    const turn = tab.sendUserMessage('hi', 'm')
    await vi.waitFor(() => expect(tab.activeStreamChannel).toBe(`${conv}stream`), untilSettled)
    eventBus.emit(`${conv}stream`, { type: 'chunk', content: 'a' })
    await nextTick()
    eventBus.emit(`${conv}stream`, { type: 'chunk', content: 'b' })
    await nextTick()
    eventBus.emit(`${conv}stream`, end)
    release()
    await turn
    expect(seen).toEqual(['a', 'ab'])
  })
})

describe('ChatTab conversation operations', () => {
  it('follows a move of its conversation, reactively, for later turns', async () => {
    const fake = scriptedTurn([end])
    const tabs = useTabsStore()
    tabs.addChatTab()
    const tab = tabs.getChatTab(tabs.activeTabId!)!
    tab.conversationID = conv
    const shown: string[] = []
    watch(() => tab.projectID, (p) => shown.push(p))
    eventBus.emit('conversation:moved', { id: 'other', toProjectID: 'nope' })
    eventBus.emit('conversation:moved', { id: conv, toProjectID: 'p2' })
    await nextTick()
    expect(shown).toEqual(['p2'])
    await tab.sendUserMessage('hi', 'm')
    expect(fake.callsOf('ConversationsService.StreamingConversationWithOptions')[0][2]).toBe('p2')
  })

  it('renames and deletes with their checks and events', async () => {
    const fake = installFakeBindings({
      'ConversationsService.UpdateConversationTitle': undefined,
      'ConversationsService.DeleteConversation': undefined,
    })
    const tab = new ChatTab('p1')
    await expect(tab.updateTitle('x')).rejects.toThrow('Cannot update title: no conversation ID')
    await expect(tab.deleteConversation()).rejects.toThrow('Cannot delete conversation: no conversation ID')
    tab.conversationID = conv
    await expect(tab.updateTitle('   ')).rejects.toThrow('Title cannot be empty')
    const titles = listen('conversation:title_updated')
    const deleted = listen('conversation:deleted')
    await tab.updateTitle('  New name ')
    await tab.deleteConversation()
    expect(fake.calls).toEqual([
      ['ConversationsService.UpdateConversationTitle', [conv, 'p1', 'New name']],
      ['ConversationsService.DeleteConversation', [conv, 'p1']],
    ])
    expect(tab.getTitle()).toBe('New name')
    expect(titles).toMatchObject([{ id: conv, title: 'New name', projectID: 'p1' }])
    expect(deleted).toMatchObject([{ id: conv, projectID: 'p1' }])
  })

  it('loads an existing conversation, fetching the projects first', async () => {
    const fake = installFakeBindings({
      'ProjectsService.ListProjects': [],
      'ConversationsService.LoadConversation': {
        id: conv,
        title: 'Old',
        project_id: 'default',
        message_history: [{ role: 'assistant', content: [{ type: 'text', text: 'hi' }], model: 'gpt-x' }],
      },
    })
    const tab = await ChatTab.createFromExisting(conv, '')
    expect(fake.calls.map(([n]) => n)).toEqual(['ProjectsService.ListProjects', 'ConversationsService.LoadConversation'])
    expect(fake.callsOf('ConversationsService.LoadConversation')).toEqual([[conv, 'default']])
    expect(tab.getTitle()).toBe('Old')
    expect(tab.messages[0].content.content).toEqual([{ type: 'text', text: 'hi' }])
    expect(tab.getLastUsedModel()).toBe('gpt-x')
  })
})
