import { BaseTab } from './BaseTab'
import { useAgentStore } from '../stores/agent'

export interface AgentFormData {
  name: string
  description: string
  promptTemplate: string
  extractedVariables: unknown[]
}

export class AgentTab extends BaseTab {
  agentId: string
  isCreatingNew: boolean
  activeSubtab = 'run'
  showDeleteConfirm = false
  formData: AgentFormData = {
    name: '',
    description: '',
    promptTemplate: '# {{name}}\n\n{{description}}\n',
    extractedVariables: [],
  }

  constructor(isCreatingNew = false, agentId = '') {
    super()
    this.isCreatingNew = isCreatingNew
    this.agentId = agentId
  }

  override getTitle(): string {
    if (this.isCreatingNew) return 'New Agent'
    const agent = useAgentStore().agents.find((a) => a.id === this.agentId)
    return agent?.name || 'Agent'
  }

  override getType(): string {
    return 'agent'
  }
}
