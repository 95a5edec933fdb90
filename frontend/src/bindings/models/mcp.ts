// Records of the back end's mcp package as they cross the boundary.
import { parseSource, type Source } from './record'

export class LLMToolDefinition {
  name: string
  description: string
  input_schema: unknown

  static createFrom(source: Source = {}): LLMToolDefinition {
    return new LLMToolDefinition(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.name = s['name']
    this.description = s['description']
    this.input_schema = s['input_schema']
  }
}

export class MCPServerConfigDetails {
  name: string
  command: string
  args: string[]
  envVariables: Record<string, string>

  static createFrom(source: Source = {}): MCPServerConfigDetails {
    return new MCPServerConfigDetails(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.name = s['name']
    this.command = s['command']
    this.args = s['args']
    this.envVariables = s['envVariables']
  }
}

// The tool-server listing: server id -> details (a plain value, never a class).
export interface MCPServerInfo {
  id: string
  name: string
  shortDescription: string
  description: string
  type: string
}

export interface MCPToolInfo {
  name: string
  description: string
  inputSchema: unknown
  // Why the tool is not offered to models; absent when it is.
  refused?: string
}

export interface MCPServerDetails {
  info: MCPServerInfo
  config: MCPServerConfigDetails
  tools?: MCPToolInfo[]
  status: string
  // A definition file that could not be read ("status" is "damaged").
  damaged?: { path: string; error: string }
  // Why its last start failed ("status" is "failed"): a line, then what it last wrote to its standard error.
  error?: string
  // Its standard-error log, sent only while that file exists.
  logFile?: string
}

export type MCPServerDetailsMap = Record<string, MCPServerDetails>
