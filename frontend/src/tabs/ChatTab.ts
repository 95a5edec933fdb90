import { BaseTab } from './BaseTab'
import { eventBus, getBackend, type PageMessage } from '../bindings'
import { useProjectStore } from '../stores/project'

interface ConversationMoved {
  id: string
  toProjectID: string
}

// One open chat. The turn itself (sending, streaming, stopping) is added by the chat screens.
export class ChatTab extends BaseTab {
  messages: PageMessage[] = []
  conversationID = ''
  convTitle = ''
  projectID: string
  inProgress = false
  unsubscribeConversationMove: (() => void) | null = null

  constructor(projectID = '') {
    super()
    this.projectID = projectID || 'default'
    this.unsubscribeConversationMove = eventBus.on('conversation:moved', (value) => {
      const moved = value as ConversationMoved
      if (moved && this.conversationID && moved.id === this.conversationID) this.projectID = moved.toProjectID
    })
  }

  override getTitle(): string {
    return this.convTitle || 'New Tab'
  }

  override getType(): string {
    return 'chat'
  }

  cleanupConversationMoveListener(): void {
    this.unsubscribeConversationMove?.()
    this.unsubscribeConversationMove = null
  }

  static async createFromExisting(conversationID: string, projectID: string): Promise<ChatTab> {
    const project = projectID || 'default'
    const projects = useProjectStore()
    if (projects.projects.length === 0) await projects.fetchProjects()
    const conv = await getBackend().LoadConversation(conversationID, project)
    const tab = new ChatTab(project)
    tab.conversationID = conv.id
    tab.convTitle = conv.title
    tab.messages = conv.message_history
    return tab
  }
}
