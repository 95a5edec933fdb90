import { nanoid } from 'nanoid'
import { BaseTab } from './BaseTab'
import { defined } from './defined'

export interface ProjectRecord {
  id: string
  name: string
  description: string
  createdAt: Date
  updatedAt: Date
  context?: unknown
  default_model?: string
}

export interface ChatSummary {
  id: string
  title: string
  preview: string
  createdAt: Date
  updatedAt: Date
}

export class ProjectTab extends BaseTab {
  project: ProjectRecord
  isCreatingNew: boolean
  chats: ChatSummary[] = []
  activeSubtab = 'chats'
  showDeleteConfirm = false

  constructor(isCreatingNew = false, project?: Partial<ProjectRecord>) {
    super()
    this.isCreatingNew = isCreatingNew
    const now = new Date()
    this.project = { id: '', name: '', description: '', createdAt: now, updatedAt: now, ...defined(project) }
  }

  override getTitle(): string {
    if (this.isCreatingNew) return 'New Project'
    return this.project.name || 'Project Chat'
  }

  override getType(): string {
    return 'project'
  }

  addChat(title?: string, preview?: string): ChatSummary {
    const now = new Date()
    const chat = { id: nanoid(), title: title || 'New Chat', preview: preview || '', createdAt: now, updatedAt: now }
    this.chats.push(chat)
    return chat
  }

  setActiveSubtab(subtab: string): void {
    this.activeSubtab = subtab
  }

  setShowDeleteConfirm(show: boolean): void {
    this.showDeleteConfirm = show
  }
}
