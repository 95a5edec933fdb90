import { BaseTab } from './BaseTab'
import { defined } from './defined'

export interface CorpusRecord {
  id: string
  name: string
  description: string
  created_at: string
  updated_at: string
  documents: { folders: unknown[]; files: string[]; urls: unknown[] }
  embedding_model: string
}

export class CorpusTab extends BaseTab {
  corpus: CorpusRecord
  isCreatingNew: boolean

  constructor(isCreatingNew = false, corpus?: Partial<CorpusRecord>) {
    super()
    this.isCreatingNew = isCreatingNew
    this.corpus = {
      id: '',
      name: '',
      description: '',
      created_at: '',
      updated_at: '',
      documents: { folders: [], files: [], urls: [] },
      embedding_model: 'voyage-3',
      ...defined(corpus),
    }
  }

  override getTitle(): string {
    if (this.isCreatingNew) return 'New Corpus'
    return this.corpus.name || 'Corpus'
  }

  override getType(): string {
    return 'corpus'
  }
}
