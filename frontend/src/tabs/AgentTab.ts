import { BaseTab } from './BaseTab'
import { useAgentStore } from '../stores/agent'
import { newAgentTemplate, type DeclaredVariable } from '../lib/agentScreens'

export interface AgentFormData {
  name: string
  description: string
  promptTemplate: string
  extractedVariables: DeclaredVariable[]
}

export class AgentTab extends BaseTab {
  agentId: string
  isCreatingNew: boolean
  activeSubtab = 'run'
  showDeleteConfirm = false
  formData: AgentFormData = {
    name: '',
    description: '',
    promptTemplate: newAgentTemplate,
    extractedVariables: [],
  }
  // Kept with the tab so they outlive a switch of sub-tab.
  runView: 'now' | 'history' = 'now'
  prefilledValues: Record<string, string> | null = null
  runFormValues: Record<string, string | number | boolean> | null = null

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
