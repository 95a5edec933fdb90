// Records of the back end's context package as they cross the boundary.
import { Nested, convertValues, parseSource, type Source } from './record'

// Sent and received as a number: 0 always include, 1 by patterns, 2 do not include.
export type FolderInclusionMode = number

export class PatternSettings {
  include_patterns: string[]
  exclude_patterns: string[]

  static createFrom(source: Source = {}): PatternSettings {
    return new PatternSettings(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.include_patterns = s['include_patterns']
    this.exclude_patterns = s['exclude_patterns']
  }
}

export class ContextFolder extends Nested {
  path: string
  inclusion_mode: FolderInclusionMode
  pattern_settings: PatternSettings
  estimated_tokens: number
  is_hidden: boolean
  last_token_update: number

  static createFrom(source: Source = {}): ContextFolder {
    return new ContextFolder(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.path = s['path']
    this.inclusion_mode = s['inclusion_mode']
    this.pattern_settings = convertValues(s['pattern_settings'], PatternSettings)
    this.estimated_tokens = s['estimated_tokens']
    this.is_hidden = s['is_hidden']
    this.last_token_update = s['last_token_update']
  }
}

export class Context extends Nested {
  path: string
  folders: ContextFolder[]

  static createFrom(source: Source = {}): Context {
    return new Context(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.path = s['path']
    this.folders = convertValues(s['folders'], ContextFolder)
  }
}

export class PreviewItem {
  path: string
  is_dir: boolean
  size: number
  file_count: number

  static createFrom(source: Source = {}): PreviewItem {
    return new PreviewItem(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.path = s['path']
    this.is_dir = s['is_dir']
    this.size = s['size']
    this.file_count = s['file_count']
  }
}

export class FolderPreview extends Nested {
  total_size: number
  estimated_tokens: number
  top_items: PreviewItem[]

  static createFrom(source: Source = {}): FolderPreview {
    return new FolderPreview(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.total_size = s['total_size']
    this.estimated_tokens = s['estimated_tokens']
    this.top_items = convertValues(s['top_items'], PreviewItem)
  }
}

export class InstructionItem {
  id: string
  content: string

  static createFrom(source: Source = {}): InstructionItem {
    return new InstructionItem(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.id = s['id']
    this.content = s['content']
  }
}

export class MemoryItem {
  id: string
  content: string

  static createFrom(source: Source = {}): MemoryItem {
    return new MemoryItem(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.id = s['id']
    this.content = s['content']
  }
}

export class ProjectContext extends Nested {
  folders: ContextFolder[]

  static createFrom(source: Source = {}): ProjectContext {
    return new ProjectContext(source)
  }

  constructor(source: Source = {}) {
    super()
    const s = parseSource(source)
    this.folders = convertValues(s['folders'], ContextFolder)
  }
}
