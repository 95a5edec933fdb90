// Records of the back end's agent package as they cross the boundary.
import { Nested, convertValues, parseSource, type Source } from './record'
import * as aiclient from './aiclient'
import type { DamagedRecord } from './project'

export class MCPToolSettings {
  tool_id: string
  description: string

  static createFrom(source: Source = {}): MCPToolSettings {
    return new MCPToolSettings(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.tool_id = s['tool_id']
    this.description = s['description']
  }
}

export class AgentVariable {
  name: string
  description: string
  default_value: string
  required: boolean
  type: string

  static createFrom(source: Source = {}): AgentVariable {
    return new AgentVariable(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.name = s['name']
    this.description = s['description']
    this.default_value = s['default_value']
    this.required = s['required']
    this.type = s['type']
  }
}

export class Agent extends Nested {
  id: string
  name: string
  description: string
  model: string
  variables: AgentVariable[]
  enable_all_mcp_tools: boolean
  selected_mcp_tools: string[]
  expose_as_mcp_tool: boolean
  mcp_tool_settings: MCPToolSettings[]
  created_at: string
  updated_at: string
  // Set on an agent whose config.yaml could not be read.
  damaged?: DamagedRecord

  static createFrom(source: Source = {}): Agent {
    return new Agent(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.id = s['id']
    this.name = s['name']
    this.description = s['description']
    this.model = s['model']
    this.variables = convertValues(s['variables'], AgentVariable)
    this.enable_all_mcp_tools = s['enable_all_mcp_tools']
    this.selected_mcp_tools = s['selected_mcp_tools']
    this.expose_as_mcp_tool = s['expose_as_mcp_tool']
    this.mcp_tool_settings = convertValues(s['mcp_tool_settings'], MCPToolSettings)
    this.created_at = s['created_at']
    this.updated_at = s['updated_at']
    if (s['damaged']) this.damaged = s['damaged']
  }
}

export class AgentExecution extends Nested {
  id: string
  agent_id: string
  agent_name: string
  variables: Record<string, string>
  response: aiclient.MessageResponse
  created_at: string
  project_id: string
  // Set on an execution file that could not be read.
  damaged?: DamagedRecord

  static createFrom(source: Source = {}): AgentExecution {
    return new AgentExecution(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.id = s['id']
    this.agent_id = s['agent_id']
    this.agent_name = s['agent_name']
    this.variables = s['variables']
    this.response = convertValues(s['response'], aiclient.MessageResponse)
    this.created_at = s['created_at']
    this.project_id = s['project_id']
    if (s['damaged']) this.damaged = s['damaged']
  }
}

export class MCPToolSelection {
  agent_id: string
  enable_all_tools: boolean
  selected_tools: string[]

  static createFrom(source: Source = {}): MCPToolSelection {
    return new MCPToolSelection(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.agent_id = s['agent_id']
    this.enable_all_tools = s['enable_all_tools']
    this.selected_tools = s['selected_tools']
  }
}

export class TemplateVariable {
  name: string
  path: string
  is_helper: boolean
  helper_name: string
  full_match: string

  static createFrom(source: Source = {}): TemplateVariable {
    return new TemplateVariable(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.name = s['name']
    this.path = s['path']
    this.is_helper = s['is_helper']
    this.helper_name = s['helper_name']
    this.full_match = s['full_match']
  }
}

export class UpdateAgentMCPExposureData extends Nested {
  expose_as_mcp_tool: boolean
  mcp_tool_settings: MCPToolSettings[]

  static createFrom(source: Source = {}): UpdateAgentMCPExposureData {
    return new UpdateAgentMCPExposureData(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.expose_as_mcp_tool = s['expose_as_mcp_tool']
    this.mcp_tool_settings = convertValues(s['mcp_tool_settings'], MCPToolSettings)
  }
}

export class UpdateMCPToolSelectionRequest {
  agent_id: string
  enable_all_tools: boolean
  selected_tools: string[]

  static createFrom(source: Source = {}): UpdateMCPToolSelectionRequest {
    return new UpdateMCPToolSelectionRequest(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.agent_id = s['agent_id']
    this.enable_all_tools = s['enable_all_tools']
    this.selected_tools = s['selected_tools']
  }
}
