// Records of the back end's aiwrapper package as they cross the boundary.
import { Nested, convertValues, parseSource, type Source } from './record'

export class Usage {
  input_tokens: number
  output_tokens: number

  static createFrom(source: Source = {}): Usage {
    return new Usage(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.input_tokens = s['input_tokens']
    this.output_tokens = s['output_tokens']
  }
}

export class MessageResponse extends Nested {
  id: string
  model: string
  stop_reason: string
  usage: Usage

  static createFrom(source: Source = {}): MessageResponse {
    return new MessageResponse(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.id = s['id']
    this.model = s['model']
    this.stop_reason = s['stop_reason']
    this.usage = convertValues(s['usage'], Usage)
  }
}

export class ToolUsage {
  tool_id: string
  tool_name: string
  operation_type: string
  input_tokens: number
  output_tokens: number

  static createFrom(source: Source = {}): ToolUsage {
    return new ToolUsage(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.tool_id = s['tool_id']
    this.tool_name = s['tool_name']
    this.operation_type = s['operation_type']
    this.input_tokens = s['input_tokens']
    this.output_tokens = s['output_tokens']
  }
}
