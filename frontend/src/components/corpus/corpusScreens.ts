// Rules the corpus screens share.

export interface CorpusFormErrors {
  name?: string
  description?: string
}

export function validateCorpusForm(name: string, description: string): CorpusFormErrors {
  const errors: CorpusFormErrors = {}
  if (name.trim() === '') errors.name = 'Corpus name is required'
  else if (name.trim().length < 3) errors.name = 'Corpus name must be at least 3 characters'
  if (description.trim() === '') errors.description = 'Corpus description is required'
  return errors
}

// The text after the last slash or backslash.
export function lastPart(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return i < 0 ? path : path.slice(i + 1)
}

export function percentDone(processed: number, total: number): number {
  return total > 0 ? Math.round((processed / total) * 100) : 0
}

// How far the file in hand has got, while a long one takes its time: "120 / 2,000 chunks".
export function fileChunksText(state: { current_file?: string; next_file?: string; next_chunk?: number; next_file_chunks?: number }): string {
  const total = state.next_file_chunks ?? 0
  if (!state.current_file || state.next_file !== state.current_file || total <= 0) return ''
  return `${Math.min(state.next_chunk ?? 0, total).toLocaleString()} / ${total.toLocaleString()} chunks`
}

export function isAbsoluteURL(text: string): boolean {
  try {
    return new URL(text.trim()).protocol.length > 0 && /^[a-z][a-z0-9+.-]*:/i.test(text.trim())
  } catch {
    return false
  }
}

export function failedFilesMessage(names: string[]): string {
  const shown = names.slice(0, 3).join(', ')
  return `Could not add ${names.length} files: ${shown}${names.length > 3 ? '...' : ''}`
}

export function resultPreview(content: string): string {
  return content.length > 200 ? `${content.slice(0, 200)}...` : content
}
