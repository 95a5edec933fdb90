// Records of the back end's search package as they cross the boundary.
import { Nested, convertValues, parseSource, type Source } from './record'

export class EmbeddingModel {
  id: string
  name: string
  type: string
  dimension: number
  size: number

  static createFrom(source: Source = {}): EmbeddingModel {
    return new EmbeddingModel(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.id = s['id']
    this.name = s['name']
    this.type = s['type']
    this.dimension = s['dimension']
    this.size = s['size']
  }
}

export class ReindexError {
  conversation_id: string
  error: string
  timestamp: string

  static createFrom(source: Source = {}): ReindexError {
    return new ReindexError(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.conversation_id = s['conversation_id']
    this.error = s['error']
    this.timestamp = s['timestamp']
  }
}

export class ReindexState extends Nested {
  session_id: string
  status: string
  start_time: string
  last_update_time: string
  total_conversations: number
  processed_count: number
  failed_count: number
  last_processed_id: string
  last_processed_time: string
  errors: ReindexError[]
  // The name a state file that could not be read was kept under.
  damaged_file?: string

  static createFrom(source: Source = {}): ReindexState {
    return new ReindexState(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.session_id = s['session_id']
    this.status = s['status']
    this.start_time = s['start_time']
    this.last_update_time = s['last_update_time']
    this.total_conversations = s['total_conversations']
    this.processed_count = s['processed_count']
    this.failed_count = s['failed_count']
    this.last_processed_id = s['last_processed_id']
    this.last_processed_time = s['last_processed_time']
    this.errors = convertValues(s['errors'], ReindexError)
    this.damaged_file = s['damaged_file']
  }
}

export class SearchResult {
  id: string
  content: string
  score: number
  metadata: Record<string, unknown>
  highlights: string[]

  static createFrom(source: Source = {}): SearchResult {
    return new SearchResult(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.id = s['id']
    this.content = s['content']
    this.score = s['score']
    this.metadata = s['metadata']
    this.highlights = s['highlights']
  }
}
