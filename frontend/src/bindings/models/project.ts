// Records of the back end's project package as they cross the boundary.
import { Nested, convertValues, parseSource, type Source } from './record'
import * as context from './context'

export class MCPToolSelection {
  enable_all_tools: boolean
  selected_tools: string[]

  static createFrom(source: Source = {}): MCPToolSelection {
    return new MCPToolSelection(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.enable_all_tools = s['enable_all_tools']
    this.selected_tools = s['selected_tools']
  }
}

export class Project extends Nested {
  id: string
  name: string
  description: string
  context: context.Context
  created_at: string
  updated_at: string
  mcp_tool_selection: MCPToolSelection
  default_model: string

  static createFrom(source: Source = {}): Project {
    return new Project(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.id = s['id']
    this.name = s['name']
    this.description = s['description']
    this.context = convertValues(s['context'], context.Context)
    this.created_at = s['created_at']
    this.updated_at = s['updated_at']
    this.mcp_tool_selection = convertValues(s['mcp_tool_selection'], MCPToolSelection)
    this.default_model = s['default_model']
  }
}

// Set on a project whose files could not be read.
export interface DamagedRecord {
  path: string
  error: string
}

export class ProjectSummary {
  id: string
  name: string
  description: string
  created_at: string
  damaged?: DamagedRecord

  static createFrom(source: Source = {}): ProjectSummary {
    return new ProjectSummary(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.id = s['id']
    this.name = s['name']
    this.description = s['description']
    this.created_at = s['created_at']
    if (s['damaged']) this.damaged = s['damaged']
  }
}

export class UpdateMCPToolSelectionRequest {
  project_id: string
  enable_all_tools: boolean
  selected_tools: string[]

  static createFrom(source: Source = {}): UpdateMCPToolSelectionRequest {
    return new UpdateMCPToolSelectionRequest(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.project_id = s['project_id']
    this.enable_all_tools = s['enable_all_tools']
    this.selected_tools = s['selected_tools']
  }
}

export class UpdateProjectData {
  name: string
  description: string

  static createFrom(source: Source = {}): UpdateProjectData {
    return new UpdateProjectData(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.name = s['name']
    this.description = s['description']
  }
}
