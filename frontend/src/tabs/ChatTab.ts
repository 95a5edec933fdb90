import { reactive } from 'vue'
import { customAlphabet } from 'nanoid'
import { BaseTab } from './BaseTab'
import { eventBus, getBackend, type PageMessage } from '../bindings'
import { useProjectStore } from '../stores/project'
import { appendMarker, interruptMarker } from '../lib/marker'
import { noteGrowth } from '../lib/growingText'

export interface ToolUsageEntry {
  tool_id: string
  tool_name: string
  operation_type?: string
  input_tokens: number
  output_tokens: number
}

export interface TextBlock {
  type: 'text'
  text: string
}

export type ContentBlock =
  | TextBlock
  | { type: 'tool_use'; id: string; name: string; input: unknown }
  | { type: 'tool_result'; tool_use_id: string; content: unknown; is_error: boolean }
  | { type: string; [key: string]: unknown }

export interface ChatMessage extends PageMessage {
  role: 'user' | 'assistant' | string
  content: { content: ContentBlock[] }
  tool_usage?: ToolUsageEntry[]
  // Shown with the message only while the tab lives: attachments that were not sent.
  notices?: string[]
}

// One record of a turn's stream as the back end sends it.
export interface StreamRecord {
  type: string
  content?: string
  model?: string
  exchange_id?: string
  title_update?: string
  tool_call?: { id: string; name: string; input: unknown }
  tool_result?: { tool_use_id: string; content: unknown; is_error: boolean }
  token_usage?: { input_tokens: number; output_tokens: number } | null
  tool_usage?: ToolUsageEntry | null
  user_content?: ContentBlock[] | null
}

interface ConversationMoved {
  id: string
  toProjectID: string
}

const fallbackID = customAlphabet('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-', 21)

// The text of a failure as the answer shows it.
export function failureText(err: unknown): string {
  if (err instanceof Error) return err.message
  if (typeof err === 'string') return err
  if (err !== null && typeof err === 'object') {
    try {
      return JSON.stringify(err)
    } catch {
      // fall through
    }
  }
  return 'An unknown error occurred'
}

function nowText(): string {
  return new Date().toISOString()
}

// One open chat: the conversation as shown and the page's side of each turn.
export class ChatTab extends BaseTab {
  messages: ChatMessage[] = []
  conversationID = ''
  convTitle = ''
  projectID: string
  inProgress = false
  currentTextBlock: TextBlock | null = null
  currentBlockIndex = -1
  unsubscribeStream: (() => void) | null = null
  unsubscribeConversationMove: (() => void) | null = null
  placeholderIndex = -1
  activeStreamChannel = ''
  lastModelUsed = ''
  scrollPosition = 0

  constructor(projectID = '') {
    super()
    this.projectID = projectID || 'default'
    // The tab is reactive from birth, so changes made from event listeners (which hold this
    // object, not a copy the store made) reach the screens.
    const self = reactive(this) as unknown as ChatTab
    // Lives as long as the tab, so every later turn names the conversation's current project.
    self.unsubscribeConversationMove = eventBus.on('conversation:moved', (value) => {
      const moved = value as ConversationMoved | undefined
      if (moved && self.conversationID && moved.id === self.conversationID) self.projectID = moved.toProjectID
    })
    return self
  }

  override getTitle(): string {
    return this.convTitle || 'New Tab'
  }

  override getType(): string {
    return 'chat'
  }

  static async createFromExisting(conversationID: string, projectID: string): Promise<ChatTab> {
    const project = projectID || 'default'
    const projects = useProjectStore()
    if (projects.projects.length === 0) await projects.fetchProjects()
    const conv = await getBackend().LoadConversation(conversationID, project)
    const tab = new ChatTab(project)
    tab.conversationID = conv.id
    tab.convTitle = conv.title
    tab.messages = conv.message_history as ChatMessage[]
    return tab
  }

  getLastUsedModel(): string | undefined {
    if (this.lastModelUsed) return this.lastModelUsed
    for (let i = this.messages.length - 1; i >= 0; i--) {
      const m = this.messages[i]
      if (m.role === 'assistant' && m.model) return m.model
    }
    return undefined
  }

  generateTitleFromMessage(message: string, _answer = ''): string {
    const trimmed = message.trim()
    return trimmed.length > 50 ? `${trimmed.slice(0, 50)}...` : trimmed
  }

  async sendUserMessage(text: string, model: string, attachments: string[] = []): Promise<void> {
    const message = text.trim()
    if (!message) {
      console.error('Cannot send an empty message')
      return
    }
    if (this.inProgress) {
      console.error('A message is already being processed')
      return
    }
    this.lastModelUsed = model
    this.messages = [...this.messages, { role: 'user', content: { content: [{ type: 'text', text: message }] } }]
    this.inProgress = true
    try {
      await this.handleStreamingMessage(message, model, attachments)
    } catch (err) {
      this.messages = [
        ...this.messages,
        { role: 'assistant', content: { content: [{ type: 'text', text: `Error: ${failureText(err)}` }] } },
      ]
    }
  }

  async handleStreamingMessage(message: string, model: string, attachments: string[]): Promise<void> {
    const isNew = !this.conversationID
    if (isNew) {
      try {
        this.conversationID = await getBackend().CreateUniqueConversationID()
      } catch (err) {
        console.error('Failed to create a conversation id:', err)
      }
      if (!this.conversationID) this.conversationID = fallbackID()
    }
    this.cleanupStreamingListener()

    this.messages = [...this.messages, { role: 'assistant', content: { content: [] } }]
    this.placeholderIndex = this.messages.length - 1
    this.currentTextBlock = null
    this.currentBlockIndex = -1

    // Subscribed before the turn is asked for, so no record is missed.
    const channel = `${this.conversationID}stream`
    eventBus.off(channel)
    this.unsubscribeStream = eventBus.on(channel, (value) => this.handleRecord(value as StreamRecord, message))
    this.activeStreamChannel = channel

    try {
      await getBackend().StreamingConversationWithOptions(
        this.conversationID,
        { message, file_paths: attachments, model_name: model },
        this.projectID,
      )
      if (isNew) {
        eventBus.emit('conversation:created', {
          id: this.conversationID,
          title: this.convTitle || 'New conversation',
          projectID: this.projectID,
          lastUpdated: nowText(),
        })
      }
    } catch (err) {
      this.cleanup()
      const answer = this.answer()
      const shown = answer?.content.content.some((b) => b.type === 'text' && String((b as TextBlock).text).includes('Error:'))
      if (!shown) this.appendBlock({ type: 'text', text: `Error: ${failureText(err)}` })
    }
  }

  private answer(): ChatMessage | undefined {
    return this.placeholderIndex >= 0 ? this.messages[this.placeholderIndex] : undefined
  }

  // Replaces the answer and the list by new copies so that the screens see every change.
  private changeAnswer(change: (answer: ChatMessage) => ChatMessage): void {
    const answer = this.answer()
    if (!answer) return
    const next = [...this.messages]
    next[this.placeholderIndex] = change({ ...answer, content: { content: [...answer.content.content] } })
    this.messages = next
  }

  private appendBlock(block: ContentBlock): void {
    this.changeAnswer((answer) => {
      answer.content.content.push(block)
      this.currentBlockIndex = answer.content.content.length - 1
      return answer
    })
  }

  private addToolUsage(usage: ToolUsageEntry | null | undefined): void {
    if (!usage) return
    this.changeAnswer((answer) => ({ ...answer, tool_usage: [...(answer.tool_usage ?? []), usage] }))
  }

  private emitTitleUpdated(): void {
    eventBus.emit('conversation:title_updated', {
      id: this.conversationID,
      title: this.convTitle,
      projectID: this.projectID,
      lastUpdated: nowText(),
    })
  }

  // The user message of the running turn, which sits right before its answer.
  private changeQuestion(change: (question: ChatMessage) => ChatMessage): void {
    const index = this.placeholderIndex - 1
    const question = index >= 0 ? this.messages[index] : undefined
    if (!question || question.role !== 'user') return
    const next = [...this.messages]
    next[index] = change({ ...question })
    this.messages = next
  }

  handleRecord(record: StreamRecord, sentText: string): void {
    if (!record || typeof record !== 'object') return
    switch (record.type) {
      case 'user_message': {
        const blocks = record.user_content
        if (Array.isArray(blocks)) this.changeQuestion((q) => ({ ...q, content: { content: blocks } }))
        break
      }
      case 'attachment_skipped':
        if (record.content) {
          const note = record.content
          this.changeQuestion((q) => ({ ...q, notices: [...(q.notices ?? []), note] }))
        }
        break
      case 'start':
        this.currentBlockIndex = -1
        this.currentTextBlock = null
        if (record.exchange_id) this.changeAnswer((answer) => ({ ...answer, exchange_id: record.exchange_id }))
        break
      case 'title_update':
        if (record.title_update) {
          this.convTitle = record.title_update
          this.emitTitleUpdated()
        }
        break
      case 'chunk': {
        if (!record.content) break
        const content = record.content
        if (!this.currentTextBlock) {
          this.appendBlock({ type: 'text', text: '' })
          this.currentTextBlock = this.answer()!.content.content[this.currentBlockIndex] as TextBlock
        }
        // Only the block's own text grows: the list and the answer stay as they are, so a piece
        // re-renders none of the messages, and a long answer costs no more per piece as it grows.
        const block = this.currentTextBlock
        noteGrowth(block, block.text.length, content)
        block.text += content
        break
      }
      case 'tool_call':
        if (!record.tool_call) break
        this.addToolUsage(record.tool_usage)
        this.appendBlock({ type: 'tool_use', id: record.tool_call.id, name: record.tool_call.name, input: record.tool_call.input })
        this.currentTextBlock = null
        break
      case 'tool_result':
        if (!record.tool_result) break
        this.addToolUsage(record.tool_usage)
        this.appendBlock({
          type: 'tool_result',
          tool_use_id: record.tool_result.tool_use_id,
          content: record.tool_result.content,
          is_error: record.tool_result.is_error,
        })
        this.currentTextBlock = null
        break
      case 'complete':
        if (record.token_usage) {
          const usage = record.token_usage
          this.changeAnswer((answer) => ({ ...answer, usage: { ...usage }, model: record.model || answer.model }))
        }
        this.currentTextBlock = null
        if (!this.convTitle) this.convTitle = this.generateTitleFromMessage(sentText)
        break
      case 'stopped':
        // The saved answer gets the marker; the live one shows it too.
        this.changeAnswer((answer) => {
          const blocks = answer.content.content
          const last = blocks[blocks.length - 1]
          if (!last) return answer
          if (last.type === 'text') blocks[blocks.length - 1] = { ...last, text: appendMarker(String((last as TextBlock).text), interruptMarker) }
          else blocks.push({ type: 'text', text: interruptMarker })
          return answer
        })
        this.currentTextBlock = null
        break
      case 'end':
        this.cleanup()
        break
      case 'error':
        this.appendBlock({
          type: 'text',
          text: `Error: ${record.content || 'An unknown error occurred while processing your request.'}`,
        })
        this.cleanup()
        break
      default:
        break
    }
  }

  async stopStreaming(): Promise<void> {
    if (!this.inProgress || !this.conversationID) {
      console.error('No running turn to stop')
      return
    }
    try {
      await getBackend().StopConversationStream(this.conversationID)
    } catch (err) {
      console.error('Failed to stop the turn:', err)
    }
  }

  async updateTitle(title: string): Promise<void> {
    if (!this.conversationID) throw new Error('Cannot update title: no conversation ID')
    const trimmed = title.trim()
    if (!trimmed) throw new Error('Title cannot be empty')
    await getBackend().UpdateConversationTitle(this.conversationID, this.projectID, trimmed)
    this.convTitle = trimmed
    this.emitTitleUpdated()
  }

  async deleteConversation(): Promise<void> {
    if (!this.conversationID) throw new Error('Cannot delete conversation: no conversation ID')
    await getBackend().DeleteConversation(this.conversationID, this.projectID)
    eventBus.emit('conversation:deleted', { id: this.conversationID, projectID: this.projectID, lastUpdated: nowText() })
  }

  cleanup(): void {
    this.inProgress = false
    this.cleanupStreamingListener()
  }

  cleanupStreamingListener(): void {
    this.unsubscribeStream?.()
    this.unsubscribeStream = null
    if (this.activeStreamChannel) eventBus.off(this.activeStreamChannel)
    this.activeStreamChannel = ''
  }

  cleanupConversationMoveListener(): void {
    this.unsubscribeConversationMove?.()
    this.unsubscribeConversationMove = null
  }
}
