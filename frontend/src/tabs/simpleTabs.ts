import { BaseTab } from './BaseTab'

export class McpSettingsTab extends BaseTab {
  override getTitle(): string {
    return 'MCP Settings'
  }
  override getType(): string {
    return 'mcp_settings'
  }
}

export class McpWizardTab extends BaseTab {
  override getTitle(): string {
    return 'New MCP Server'
  }
  override getType(): string {
    return 'mcp_wizard'
  }
}

export class SettingsTab extends BaseTab {
  override getTitle(): string {
    return 'Settings'
  }
  override getType(): string {
    return 'settings'
  }
}

export interface SearchHit {
  id: string
  content: string
  score: number
  metadata: Record<string, unknown>
  highlights?: string[]
}

export class SearchTab extends BaseTab {
  searchQuery: string
  projectId: string
  searchResults: SearchHit[] = []
  isSearching = false
  error: string | null = null
  hasSearched = false

  constructor(searchQuery = '', projectId = '') {
    super()
    this.searchQuery = searchQuery
    this.projectId = projectId
  }

  override getTitle(): string {
    const q = this.searchQuery.length > 20 ? `${this.searchQuery.slice(0, 20)}...` : this.searchQuery
    return `Search: ${q}`
  }
  override getType(): string {
    return 'search'
  }
}
