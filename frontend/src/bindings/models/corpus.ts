// Records of the back end's corpus package as they cross the boundary.
import { Nested, convertValues, parseSource, type Source } from './record'

export class URLEntry {
  url: string
  last_fetched: string

  static createFrom(source: Source = {}): URLEntry {
    return new URLEntry(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.url = s['url']
    this.last_fetched = s['last_fetched']
  }
}

export class FolderEntry {
  path: string
  recursive: boolean

  static createFrom(source: Source = {}): FolderEntry {
    return new FolderEntry(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.path = s['path']
    this.recursive = s['recursive']
  }
}

export class Documents extends Nested {
  folders: FolderEntry[]
  files: string[]
  urls: URLEntry[]

  static createFrom(source: Source = {}): Documents {
    return new Documents(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.folders = convertValues(s['folders'], FolderEntry)
    this.files = s['files']
    this.urls = convertValues(s['urls'], URLEntry)
  }
}

export class Corpus extends Nested {
  id: string
  name: string
  description: string
  created_at: string
  updated_at: string
  documents: Documents
  embedding_model: string

  static createFrom(source: Source = {}): Corpus {
    return new Corpus(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.id = s['id']
    this.name = s['name']
    this.description = s['description']
    this.created_at = s['created_at']
    this.updated_at = s['updated_at']
    this.documents = convertValues(s['documents'], Documents)
    this.embedding_model = s['embedding_model']
  }
}

export class CorpusSummary {
  id: string
  name: string
  description: string
  created_at: string
  updated_at: string
  document_count: number

  static createFrom(source: Source = {}): CorpusSummary {
    return new CorpusSummary(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.id = s['id']
    this.name = s['name']
    this.description = s['description']
    this.created_at = s['created_at']
    this.updated_at = s['updated_at']
    this.document_count = s['document_count']
  }
}

export class CreateCorpusData {
  name: string
  description: string

  static createFrom(source: Source = {}): CreateCorpusData {
    return new CreateCorpusData(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.name = s['name']
    this.description = s['description']
  }
}

export class IndexError {
  file_path: string
  error: string
  timestamp: string

  static createFrom(source: Source = {}): IndexError {
    return new IndexError(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.file_path = s['file_path']
    this.error = s['error']
    this.timestamp = s['timestamp']
  }
}

export class IndexState extends Nested {
  session_id: string
  status: string
  embedding_model: string
  start_time: string
  last_update_time: string
  total_documents: number
  processed_count: number
  failed_count: number
  current_file: string
  errors: IndexError[]
  // The name a state file that could not be read was kept under.
  damaged_file?: string
  // The file a run takes up next and, inside it, the chunks stored of all it gives.
  next_file?: string
  next_chunk?: number
  next_file_chunks?: number

  static createFrom(source: Source = {}): IndexState {
    return new IndexState(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.session_id = s['session_id']
    this.status = s['status']
    this.embedding_model = s['embedding_model']
    this.start_time = s['start_time']
    this.last_update_time = s['last_update_time']
    this.total_documents = s['total_documents']
    this.processed_count = s['processed_count']
    this.failed_count = s['failed_count']
    this.current_file = s['current_file']
    this.next_file = s['next_file']
    this.next_chunk = s['next_chunk']
    this.next_file_chunks = s['next_file_chunks']
    this.errors = convertValues(s['errors'], IndexError)
    this.damaged_file = s['damaged_file']
  }
}

export class UpdateCorpusData extends Nested {
  name: string
  description: string
  documents: Documents
  embedding_model: string

  static createFrom(source: Source = {}): UpdateCorpusData {
    return new UpdateCorpusData(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.name = s['name']
    this.description = s['description']
    this.documents = convertValues(s['documents'], Documents)
    this.embedding_model = s['embedding_model']
  }
}
