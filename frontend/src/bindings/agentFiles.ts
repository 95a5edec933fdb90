// Agent files kept in the page's local storage, shared by both back-end objects. The desktop
// program's agents are not in that store, so there the list stays empty.
import type { AgentFile } from './backend'

export const agentsKey = 'virtual_agents'
export const agentFilesKey = 'virtual_agent_files'

function read<T>(key: string, fallback: T): T {
  try {
    const text = globalThis.localStorage?.getItem(key)
    return text ? (JSON.parse(text) as T) : fallback
  } catch {
    return fallback
  }
}

function write(key: string, value: unknown): void {
  globalThis.localStorage?.setItem(key, JSON.stringify(value))
}

const contentTypes: Record<string, string> = {
  txt: 'text/plain',
  md: 'text/markdown',
  json: 'application/json',
  yaml: 'application/yaml',
  yml: 'application/yaml',
  csv: 'text/csv',
  pdf: 'application/pdf',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
}

function agentExists(agentId: string): boolean {
  return read<{ id: string }[]>(agentsKey, []).some((a) => a.id === agentId)
}

export const agentFiles = {
  list(agentId: string): AgentFile[] {
    return read<Record<string, AgentFile[]>>(agentFilesKey, {})[agentId] ?? []
  },

  add(agentId: string, filePath: string, name: string): AgentFile {
    if (!agentExists(agentId)) throw 'Agent not found'
    const all = read<Record<string, AgentFile[]>>(agentFilesKey, {})
    const ext = name.includes('.') ? name.split('.').pop()!.toLowerCase() : ''
    const entry: AgentFile = { name, path: filePath, contentType: contentTypes[ext] ?? 'application/octet-stream', size: 0 }
    all[agentId] = [...(all[agentId] ?? []).filter((f) => f.name !== name), entry]
    write(agentFilesKey, all)
    return entry
  },

  remove(agentId: string, name: string): void {
    if (!agentExists(agentId)) throw 'Agent not found'
    const all = read<Record<string, AgentFile[]>>(agentFilesKey, {})
    all[agentId] = (all[agentId] ?? []).filter((f) => f.name !== name)
    write(agentFilesKey, all)
  },
}

export const storage = { read, write }
