// Records of the back end's aiclient package as they cross the boundary.
import { Nested, convertValues, parseSource, type Source } from './record'

export class ImageSource {
  type: string
  media_type: string
  data: string

  static createFrom(source: Source = {}): ImageSource {
    return new ImageSource(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.type = s['type']
    this.media_type = s['media_type']
    this.data = s['data']
  }
}

export class ToolCall {
  id: string
  type: string
  name: string
  input: unknown

  static createFrom(source: Source = {}): ToolCall {
    return new ToolCall(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.id = s['id']
    this.type = s['type']
    this.name = s['name']
    this.input = s['input']
  }
}

export class ContentBlock extends Nested {
  type: string
  text: string
  tool_calls: ToolCall[]
  source: ImageSource
  tool_use_id: string
  content: unknown
  is_error: boolean

  static createFrom(source: Source = {}): ContentBlock {
    return new ContentBlock(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.type = s['type']
    this.text = s['text']
    this.tool_calls = convertValues(s['tool_calls'], ToolCall)
    this.source = convertValues(s['source'], ImageSource)
    this.tool_use_id = s['tool_use_id']
    this.content = s['content']
    this.is_error = s['is_error']
  }
}

export class ContentBlocks {
  content: unknown

  static createFrom(source: Source = {}): ContentBlocks {
    return new ContentBlocks(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.content = s['content']
  }
}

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
  content: ContentBlock[]
  id: string
  model: string
  role: string
  stop_reason: string
  stop_sequence: string | null
  type: string
  usage: Usage

  static createFrom(source: Source = {}): MessageResponse {
    return new MessageResponse(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.content = convertValues(s['content'], ContentBlock)
    this.id = s['id']
    this.model = s['model']
    this.role = s['role']
    this.stop_reason = s['stop_reason']
    this.stop_sequence = s['stop_sequence']
    this.type = s['type']
    this.usage = convertValues(s['usage'], Usage)
  }
}
