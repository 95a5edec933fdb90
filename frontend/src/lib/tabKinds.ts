import type { BaseTab } from '../tabs'

const kindLabels: Record<string, string> = {
  chat: 'Chat',
  project: 'Project',
  agent: 'Agent',
  corpus: 'Corpus',
  settings: 'Settings',
  mcp_settings: 'MCP Settings',
  search: 'Search',
}

export function kindLabel(tab: BaseTab): string {
  return kindLabels[tab.getType()] ?? 'Tab'
}
