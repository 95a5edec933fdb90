// Small text helpers of the context editors.
import { escapeHtml } from './markdown'

const summaryLength = 80

// One line of a memory or instruction, without Markdown marks.
export function summaryLine(content: string): string {
  const line = (content ?? '').replace(/[#*_`~]/g, '').replace(/\r?\n/g, ' ').trim()
  return line.length > summaryLength ? `${line.slice(0, summaryLength)}...` : line
}

const sizeUnits = ['B', 'KB', 'MB', 'GB', 'TB']

export function formatSize(bytes: number): string {
  if (!bytes || bytes <= 0) return '0 B'
  const unit = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), sizeUnits.length - 1)
  return `${(bytes / 1024 ** unit).toFixed(1)} ${sizeUnits[unit]}`
}

// The last part of a folder's path, or the whole path when it has none.
export function folderName(path: string): string {
  const slash = path.lastIndexOf('/')
  if (slash < 0 || slash === path.length - 1) return path
  return path.slice(slash + 1)
}

// One pattern per line; blank lines are dropped, the others kept as typed.
export function splitPatterns(text: string): string[] {
  return text.split(/\r?\n/).filter((line) => line.trim() !== '')
}

const inline = /(`[^`\n]+`)|(\*\*[^*\n]+\*\*|__[^_\n]+__)|(\*[^*\s][^*\n]*\*|_[^_\s][^_\n]*_)|(\[[^\]\n]*\]\([^)\n]*\))/g
const inlineClasses = ['md-code', 'md-bold', 'md-italic', 'md-link']

function span(cls: string, text: string): string {
  return `<span class="${cls}">${escapeHtml(text)}</span>`
}

function highlightInline(line: string): string {
  let out = ''
  let last = 0
  for (const m of line.matchAll(inline)) {
    out += escapeHtml(line.slice(last, m.index))
    const group = m.slice(1).findIndex((g) => g !== undefined)
    out += span(inlineClasses[group], m[0])
    last = m.index + m[0].length
  }
  return out + escapeHtml(line.slice(last))
}

// The editor's colouring layer: the same characters as the text, with Markdown marks wrapped.
export function highlightMarkdown(text: string): string {
  let inFence = false
  const lines = (text ?? '').split('\n').map((line) => {
    if (/^\s*(```|~~~)/.test(line)) {
      inFence = !inFence
      return span('md-fence', line)
    }
    if (inFence) return span('md-fence-body', line)
    const heading = /^#{1,6}\s/.exec(line)
    if (heading) return span('md-heading', line)
    const marker = /^(\s*)([-*+]|\d+\.)(\s)/.exec(line)
    if (marker) {
      const cls = /\d/.test(marker[2]) ? 'md-number' : 'md-list'
      return escapeHtml(marker[1]) + span(cls, marker[2]) + marker[3] + highlightInline(line.slice(marker[0].length))
    }
    return highlightInline(line)
  })
  // A text area shows a last empty line that a block would drop.
  return lines.join('\n') + (text.endsWith('\n') ? ' ' : '')
}
