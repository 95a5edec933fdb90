import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import ChatInput from './ChatInput.vue'
import ChatBreadcrumbs from './ChatBreadcrumbs.vue'
import ChatMessage from './ChatMessage.vue'
import ChatTextBlock from './ChatTextBlock.vue'
import { useTabsStore } from '../../stores/tabs'
import { installFakeBindings, fails } from '../../test/fakeBindings'
import type { ChatMessage as Message } from '../../tabs/ChatTab'

import { useComponentTests } from '../../test/componentTests'
import { untilSettled } from '../../test/limits'

const { mountWith } = useComponentTests()

function chatTab(projectID = 'p1') {
  const tabs = useTabsStore()
  const id = tabs.addProjectChatTab(projectID)
  return tabs.getChatTab(id)!
}

const models = [
  { id: 'a', display_name: 'Model A', provider: 'claude', type: 'model' },
  { id: 'b', display_name: '', provider: 'ollama', type: 'model' },
]

describe('ChatInput', () => {
  it('passes over a remembered model that is gone for the project default, and limits attachments to 5', async () => {
    let chosen: string[] = ['/x/1.png', '/x/2.jpg', '/x/3.pdf', '/x/4.png']
    installFakeBindings({
      'App.GetModels': models,
      'ProjectsService.GetProjectDefaultModel': 'b',
      'App.ShowFileAttachmentDialog': () => chosen,
    })
    const tab = chatTab()
    tab.lastModelUsed = 'gone'
    const w = mountWith(ChatInput, { tabId: tab.id, projectId: 'p1' })
    await flushPromises()
    expect((w.get('[data-testid="model-select"]').element as HTMLSelectElement).value).toBe('b')
    expect(w.findAll('option').map((o) => o.text())).toEqual(['Model A', 'b'])

    await w.get('[data-testid="attach-button"]').trigger('click')
    await flushPromises()
    chosen = ['/x/4.png', 'C:\\docs\\5.pdf', '/x/6.gif']
    await w.get('[data-testid="attach-button"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-role="error"]').text()).toBe('You can only attach up to 5 files.')
    chosen = ['/x/4.png', 'C:\\docs\\5.pdf']
    await w.get('[data-testid="attach-button"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-role="error"]').exists()).toBe(false)
    expect(w.findAll('[data-role="attachments"] .truncate').map((s) => s.text())).toEqual(['1.png', '2.jpg', '3.pdf', '4.png', '5.pdf'])

    // Attachments alone enable sending; the submission empties the input.
    await w.get('[data-testid="send-button"]').trigger('click')
    expect(w.emitted('submit')).toEqual([[{ message: '', model: 'b', attachments: ['/x/1.png', '/x/2.jpg', '/x/3.pdf', '/x/4.png', 'C:\\docs\\5.pdf'] }]])
    expect(w.find('[data-role="attachments"]').exists()).toBe(false)
    expect(w.get('[data-testid="send-button"]').attributes('disabled')).toBeDefined()
  })

  it.each([
    ['an empty list', [], 'Failed to load models. Please try reloading.'],
    ['a failure', fails('no key'), 'Failed to load models. Please check your API key.'],
  ])('tells when the models cannot be had: %s', async (_n, answer, text) => {
    installFakeBindings({ 'App.GetModels': answer })
    const w = mountWith(ChatInput, {})
    await flushPromises()
    expect(w.get('[data-role="model-error"]').text()).toBe(text)
    expect(w.get('option').text()).toBe('No models available')
  })

  it('refuses by name what cannot be sent, from the dialog and from a drop', async () => {
    let chosen: string[] = []
    installFakeBindings({
      'App.GetModels': models,
      'ProjectsService.GetProjectDefaultModel': '',
      'App.ShowFileAttachmentDialog': () => chosen,
    })
    const w = mountWith(ChatInput, {})
    await flushPromises()
    const names = () => w.findAll('[data-role="attachments"] .truncate').map((s) => s.text())
    chosen = ['/src/main.cpp', '/img/a.PNG', '/src/notes.txt']
    await w.get('[data-testid="attach-button"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-role="error"]').text()).toBe('Not attached: main.cpp, notes.txt. Only images and PDF files can be sent.')
    expect(names()).toEqual(['a.PNG'])

    // The window's web view gives dropped files as file:// addresses.
    const drop = (uris: string, files: { name: string; path?: string }[] = []) =>
      w.get('[data-testid="chat-input"]').trigger('drop', {
        dataTransfer: { getData: (t: string) => (t === 'text/uri-list' ? uris : ''), files },
      })
    await drop('file:///home/me/My%20Shots/b.jpg\r\nfile:///home/me/c.rs\r\n', [{ name: 'b.jpg' }, { name: 'c.rs' }])
    expect(names()).toEqual(['a.PNG', 'b.jpg'])
    expect(w.get('[data-role="attachments"] span').attributes('title')).toBe('/img/a.PNG')
    expect(w.findAll('[data-role="attachments"] > span')[1].attributes('title')).toBe('/home/me/My Shots/b.jpg')
    expect(w.get('[data-role="error"]').text()).toBe('Not attached: c.rs. Only images and PDF files can be sent.')

    // A browser that tells only the names: nothing is attached by a bare name.
    await drop('', [{ name: 'd.png' }])
    expect(names()).toEqual(['a.PNG', 'b.jpg'])
    expect(w.get('[data-role="error"]').text()).toBe(
      'Dropped files cannot be attached here because their location is not known. Use the attach button instead.',
    )
  })

  it('sends on Ctrl+Enter only', async () => {
    installFakeBindings({ 'App.GetModels': models, 'ProjectsService.GetProjectDefaultModel': '' })
    const w = mountWith(ChatInput, {})
    await flushPromises()
    const area = w.get('textarea')
    await area.setValue('hello')
    await area.trigger('keydown', { key: 'Enter' })
    expect(w.emitted('submit')).toBeUndefined()
    await area.trigger('keydown', { key: 'Enter', ctrlKey: true })
    expect(w.emitted('submit')).toEqual([[{ message: 'hello', model: 'a', attachments: [] }]])
  })
})

describe('ChatBreadcrumbs', () => {
  it.each([
    ['   ', 'Title cannot be empty'],
    ['x'.repeat(101), 'Title must be 100 characters or less'],
  ])('refuses the title %#', async (title, text) => {
    const fake = installFakeBindings({ 'ConversationsService.UpdateConversationTitle': undefined })
    const tab = chatTab()
    tab.conversationID = 'c1'
    tab.convTitle = 'Old'
    const w = mountWith(ChatBreadcrumbs, { tabId: tab.id })
    await w.get('[data-testid="chat-title"]').trigger('click')
    await w.get('[data-testid="title-input"]').setValue(title)
    await w.get('[data-testid="title-input"]').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(w.get('[data-role="title-error"]').text()).toBe(text)
    expect(fake.calls).toEqual([])
  })

  it('saves a new title through the tab and leaves editing', async () => {
    installFakeBindings({ 'ConversationsService.UpdateConversationTitle': undefined })
    const tab = chatTab()
    tab.conversationID = 'c1'
    const w = mountWith(ChatBreadcrumbs, { tabId: tab.id })
    expect(w.get('[data-testid="chat-title"]').text()).toBe('New Chat')
    await w.get('[data-testid="chat-title"]').trigger('click')
    await w.get('[data-testid="title-input"]').setValue(' Fresh ')
    await w.get('[data-testid="title-input"]').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(w.emitted('titleUpdated')).toEqual([['Fresh']])
    expect(w.emitted('editModeChanged')).toEqual([[true], [false]])
    expect(w.get('[data-testid="chat-title"]').text()).toBe('Fresh')
  })
})

describe('ChatMessage', () => {
  const answer = (blocks: Message['content']['content'], extra: Partial<Message> = {}): Message => ({
    role: 'assistant',
    content: { content: blocks },
    ...extra,
  })

  it('re-indents JSON tool results, keeps other text, and shows per-tool counts', async () => {
    installFakeBindings({})
    const tab = chatTab()
    const w = mountWith(ChatMessage, {
      tabId: tab.id,
      message: answer(
        [
          { type: 'tool_use', id: 't1', name: 'search', input: { q: 1 } },
          { type: 'tool_result', tool_use_id: 't1', content: '[1,2]', is_error: false },
          { type: 'tool_result', tool_use_id: 't2', content: '{not json', is_error: true },
        ],
        { tool_usage: [{ tool_id: 't1', tool_name: 'search', input_tokens: 3, output_tokens: 4 }] },
      ),
    })
    const headers = w.findAll('.collapsible-header')
    expect(headers.map((h) => h.text())).toEqual(['Using tool: search', 'Tool Result', 'Tool Error'])
    // The error is open at first; the others open on a click.
    expect(w.get('[data-role="tool-result"]').text()).toBe('{not json')
    await headers[1].trigger('click')
    expect(w.findAll('[data-role="tool-result"]')[0].element.textContent).toBe('[\n  1,\n  2\n]')
    expect(w.get('[data-role="tool-usage"]').text()).toContain('Total: 7')
    expect(w.get('[data-role="tool-summary"]').text()).toContain('search')
    // No usage: no model line, but the action bar.
    expect(w.find('[data-role="usage"]').exists()).toBe(false)
    expect(w.find('[data-role="actions"]').exists()).toBe(true)
  })

  it('offers the API log only when it exists and shows a missing log as such', async () => {
    installFakeBindings({
      'App.HasConversationLog': true,
      'ConversationsService.GetConversationLog': fails('log not found'),
    })
    const tab = chatTab()
    tab.conversationID = 'c1'
    const w = mountWith(ChatMessage, {
      tabId: tab.id,
      message: answer([{ type: 'text', text: 'hi' }], { model: 'm', usage: { input_tokens: 2, output_tokens: 3 }, exchange_id: 'ex' }),
    })
    await flushPromises()
    expect(w.get('[data-role="usage"]').text()).toContain('Total: 5 tokens')
    await w.get('[data-role="usage"] button').trigger('click')
    await flushPromises()
    expect(document.body.querySelector('[data-testid="log-viewer"] [data-role="failed"]')?.textContent).toContain('Failed to load log')
    // Escape closes it.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.body.querySelector('[data-testid="log-viewer"]')).toBeNull()
  })

  it('offers the API log of a live answer as soon as its turn ends', async () => {
    const fake = installFakeBindings({ 'App.HasConversationLog': true })
    const tab = chatTab()
    tab.conversationID = 'c1'
    tab.inProgress = true
    const w = mountWith(ChatMessage, { tabId: tab.id, message: answer([{ type: 'text', text: 'hi' }]) })
    await flushPromises()
    await w.setProps({ message: answer([{ type: 'text', text: 'hi there' }], { exchange_id: 'ex', usage: { input_tokens: 1, output_tokens: 1 } }) })
    await flushPromises()
    expect(fake.callsOf('App.HasConversationLog')).toEqual([])
    tab.inProgress = false
    await flushPromises()
    expect(fake.callsOf('App.HasConversationLog')).toEqual([['c1', 'ex']])
    expect(w.find('[data-role="usage"] button').exists()).toBe(true)
  })
})

describe('ChatTextBlock', () => {
  it('shows an empty thinking block until the closing tag arrives, then the thought and the rest', async () => {
    installFakeBindings({})
    const tab = chatTab()
    const message: Message = { role: 'assistant', content: { content: [{ type: 'text', text: '<thinking>half' }] } }
    const w = mountWith(ChatTextBlock, { tabId: tab.id, message, block: message.content.content[0], blockIndex: 0 })
    expect(w.get('.collapsible-header').text()).toBe('Thinking ...')
    await w.get('.collapsible-header').trigger('click')
    expect(w.get('[data-role="thought"]').text()).toBe('')
    await w.setProps({ block: { type: 'text', text: '<thinking> the plan </thinking>\nThe answer' } } as never)
    await vi.waitFor(() => expect(w.find('[data-role="markdown"]').text()).toBe('The answer'), untilSettled)
    expect(w.get('[data-role="thought"]').text()).toBe('the plan')
  })

  it('shows an error text in an error box, escaped', async () => {
    installFakeBindings({})
    const tab = chatTab()
    const message: Message = { role: 'assistant', content: { content: [{ type: 'text', text: 'Error: <b>boom</b>' }] } }
    const w = mountWith(ChatTextBlock, { tabId: tab.id, message, block: message.content.content[0], blockIndex: 0 })
    expect(w.get('[data-role="error-box"]').text()).toBe('Error<b>boom</b>')
    // The warning sign is drawn by the page, not left to an emoji font the system may lack.
    expect(w.find('[data-role="error-box"] svg').exists()).toBe(true)
    expect(w.find('[data-role="error-box"] b').exists()).toBe(false)
  })
})
