import { defineStore } from 'pinia'

export interface EnvVarRow {
  name: string
  value: string
  isSecret: boolean
}

export interface ServerFormData {
  serverName: string
  command: string
  args: string[]
  envVars: EnvVarRow[]
}

export function emptyEnvRow(): EnvVarRow {
  return { name: '', value: '', isSecret: false }
}

export function emptyServerForm(): ServerFormData {
  return { serverName: '', command: '', args: [''], envVars: [emptyEnvRow()] }
}

// The add-server form of each "New MCP Server" tab, kept while the user switches tabs.
export const useMcpServerFormStore = defineStore('mcpServerForm', {
  state: () => ({ forms: {} as Record<string, ServerFormData> }),
  actions: {
    formFor(tabId: string): ServerFormData {
      if (!this.forms[tabId]) this.forms[tabId] = emptyServerForm()
      return this.forms[tabId]
    },
    reset(tabId: string): void {
      this.forms[tabId] = emptyServerForm()
    },
    drop(tabId: string): void {
      delete this.forms[tabId]
    },
  },
})
