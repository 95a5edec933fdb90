// Records of the back end's cmd package as they cross the boundary.
import { Nested, convertValues, parseSource, type Source } from './record'
import * as aimaker from './aimaker'

export class ClaudeSettings extends Nested {
  enabled: boolean
  base_url: string
  models: aimaker.ModelInfo[]

  static createFrom(source: Source = {}): ClaudeSettings {
    return new ClaudeSettings(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.enabled = s['enabled']
    this.base_url = s['base_url']
    this.models = convertValues(s['models'], aimaker.ModelInfo)
  }
}

export class OllamaSettings extends Nested {
  enabled: boolean
  base_url: string
  models: aimaker.ModelInfo[]

  static createFrom(source: Source = {}): OllamaSettings {
    return new OllamaSettings(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.enabled = s['enabled']
    this.base_url = s['base_url']
    this.models = convertValues(s['models'], aimaker.ModelInfo)
  }
}

export class OpenAISettings extends Nested {
  enabled: boolean
  base_url: string
  models: aimaker.ModelInfo[]

  static createFrom(source: Source = {}): OpenAISettings {
    return new OpenAISettings(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.enabled = s['enabled']
    this.base_url = s['base_url']
    this.models = convertValues(s['models'], aimaker.ModelInfo)
  }
}

export class PromptSettings {
  all_conversations: string
  tool_use: string
  all_agents: string

  static createFrom(source: Source = {}): PromptSettings {
    return new PromptSettings(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.all_conversations = s['all_conversations']
    this.tool_use = s['tool_use']
    this.all_agents = s['all_agents']
  }
}

export class TroubleshootingSettings {
  conversation_logging_enabled: boolean
  conversation_max_file_count: number
  agent_logging_enabled: boolean
  agent_max_file_count: number

  static createFrom(source: Source = {}): TroubleshootingSettings {
    return new TroubleshootingSettings(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.conversation_logging_enabled = s['conversation_logging_enabled']
    this.conversation_max_file_count = s['conversation_max_file_count']
    this.agent_logging_enabled = s['agent_logging_enabled']
    this.agent_max_file_count = s['agent_max_file_count']
  }
}
