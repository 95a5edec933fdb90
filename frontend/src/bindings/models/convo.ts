// Records of the back end's convo package as they cross the boundary.
import { Nested, convertValues, parseSource, type Source } from './record'
import * as aiclient from './aiclient'
import * as aiwrapper from './aiwrapper'

export class Message extends Nested {
  role: string
  content: aiclient.ContentBlocks
  model: string
  usage: aiwrapper.Usage
  tool_usage: aiwrapper.ToolUsage[]
  exchange_id: string

  static createFrom(source: Source = {}): Message {
    return new Message(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.role = s['role']
    this.content = convertValues(s['content'], aiclient.ContentBlocks)
    this.model = s['model']
    this.usage = convertValues(s['usage'], aiwrapper.Usage)
    this.tool_usage = convertValues(s['tool_usage'], aiwrapper.ToolUsage)
    this.exchange_id = s['exchange_id']
  }
}

export class Conversation extends Nested {
  id: string
  title: string
  project_id: string
  message_history: Message[]

  static createFrom(source: Source = {}): Conversation {
    return new Conversation(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.id = s['id']
    this.title = s['title']
    this.project_id = s['project_id']
    this.message_history = convertValues(s['message_history'], Message)
  }
}

export class ConversationRequest {
  message: string
  file_paths: string[]
  model_name: string

  static createFrom(source: Source = {}): ConversationRequest {
    return new ConversationRequest(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.message = s['message']
    this.file_paths = s['file_paths']
    this.model_name = s['model_name']
  }
}
