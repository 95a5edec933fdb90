// Rules the agent screens share.
import type { PageVariable } from '../bindings'

export interface DeclaredVariable {
  name: string
  description: string
  default_value: string
  required: boolean
  type: string
}

export const newAgentTemplate = '# {{name}}\n\n{{description}}\n\n'

// The same limits the agent store applies, checked here first so the form can say why.
export const maxNameLength = 100
export const maxTemplateBytes = 512 * 1024

export function nameError(name: string): string {
  const trimmed = name.trim()
  if (trimmed === '') return 'Agent name is required'
  if ([...trimmed].length > maxNameLength) return `Agent name is too long (at most ${maxNameLength} characters)`
  return ''
}

export function templateBytes(text: string): number {
  return new TextEncoder().encode(text).length
}

export function templateSizeError(text: string): string {
  const bytes = templateBytes(text)
  if (bytes <= maxTemplateBytes) return ''
  return `The template is too large: ${Math.ceil(bytes / 1024)} KB, at most ${maxTemplateBytes / 1024} KB are allowed`
}

// Found names become declared variables; names already declared keep what
// the user set, names no longer found are dropped.
export function mergeVariables(found: PageVariable[], declared: Partial<DeclaredVariable>[]): DeclaredVariable[] {
  const byName = new Map(declared.map((v) => [v.name ?? '', v]))
  const seen = new Set<string>()
  const out: DeclaredVariable[] = []
  for (const f of found) {
    if (seen.has(f.name)) continue
    seen.add(f.name)
    const old = byName.get(f.name)
    out.push(
      old
        ? {
            name: f.name,
            description: old.description ?? '',
            default_value: old.default_value ?? '',
            required: old.required ?? false,
            type: old.type || 'string',
          }
        : { name: f.name, description: '', default_value: '', required: true, type: 'string' },
    )
  }
  return out
}

export interface TemplateErrorInfo {
  message: string
  line?: number
  column?: number
}

// The engine names the place of a parse error as "line L, column C".
export function templateError(text: string): TemplateErrorInfo {
  const m = /line (\d+), column (\d+):?\s*/i.exec(text)
  if (!m) return { message: text }
  // The place is shown on its own, so the message keeps only what is wrong.
  const rest = text.slice(m.index + m[0].length).trim()
  return { message: rest || text, line: Number(m[1]), column: Number(m[2]) }
}

// The character offset of a line and column (both from 1) in a text.
export function offsetOf(text: string, line: number, column: number): number {
  let offset = 0
  for (let l = 1; l < line; l++) {
    const next = text.indexOf('\n', offset)
    if (next < 0) return text.length
    offset = next + 1
  }
  const chars = [...text.slice(offset)].slice(0, Math.max(0, column - 1))
  return Math.min(text.length, offset + chars.join('').length)
}

export const variableLabel = (v: DeclaredVariable) => v.description || v.name

export function isBooleanType(type: string): boolean {
  return type === 'boolean' || type === 'bool'
}
export function isNumberType(type: string): boolean {
  return type === 'number' || type === 'int' || type === 'integer'
}

// The values a run form starts with: pre-populated ones, then defaults.
export function initialValues(variables: DeclaredVariable[], prefilled: Record<string, string> | null): Record<string, string | number | boolean> {
  const values: Record<string, string | number | boolean> = {}
  for (const v of variables) {
    const given = prefilled?.[v.name]
    const text = given ?? v.default_value ?? ''
    if (isBooleanType(v.type)) values[v.name] = text === 'true'
    else if (isNumberType(v.type)) values[v.name] = text === '' || Number.isNaN(Number(text)) ? '' : Number(text)
    else values[v.name] = text
  }
  return values
}

const numberPattern = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/

// The values as the run gets them, or the message that stops it.
export function runValues(
  variables: DeclaredVariable[],
  values: Record<string, string | number | boolean>,
  badNumbers: Set<string> = new Set(),
): { values: Record<string, string> } | { error: string } {
  const out: Record<string, string> = {}
  for (const v of variables) {
    const raw = values[v.name]
    if (isNumberType(v.type) && badNumbers.has(v.name)) return { error: `Please enter a number for ${variableLabel(v)}` }
    const text = typeof raw === 'boolean' ? String(raw) : raw === undefined || raw === null ? '' : String(raw)
    if (v.required && !isBooleanType(v.type) && text.trim() === '') return { error: `Please provide a value for ${variableLabel(v)}` }
    if (isNumberType(v.type) && text !== '' && !numberPattern.test(text.trim())) {
      return { error: `Please enter a number for ${variableLabel(v)}` }
    }
    out[v.name] = text
  }
  return { values: out }
}

export const waitingMessages = [
  'Agent is processing your request...',
  'Running agent with your variables...',
  'Putting those variables to work...',
  'Creating your response...',
  'Generating content based on your inputs...',
  'Assembling all the pieces...',
  'Almost there...',
  'Processing data and forming a response...',
  'Executing agent logic...',
  'Working through the prompt template...',
  'Applying your variables to the template...',
  'Thinking deeply about your inputs...',
  'Just a moment while I process this...',
  'Running calculations with your variables...',
  'Generating a thoughtful response...',
]

export function nextWaitingMessage(current: string, random: () => number = Math.random): string {
  const others = waitingMessages.filter((m) => m !== current)
  return others[Math.floor(random() * others.length) % others.length]
}

const dayMs = 24 * 60 * 60 * 1000

// How long ago a run was, counted in whole 24-hour periods.
export function runAge(date: Date, now: number = Date.now()): string {
  const days = Math.floor((now - date.getTime()) / dayMs)
  const time = date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })
  if (days <= 0) return `Today at ${time}`
  if (days === 1) return `Yesterday at ${time}`
  if (days < 7) return `${days} days ago`
  return date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' })
}

export function shortValue(value: string): string {
  return value.length > 20 ? `${value.slice(0, 20)}...` : value
}

export interface Paging {
  page: number
  pages: number
  start: number
  end: number
}

// The page to show, moved back when the list shrank below it.
export function paging(total: number, pageSize: number, page: number): Paging {
  const pages = Math.max(1, Math.ceil(total / pageSize))
  const p = Math.min(Math.max(1, page), pages)
  return { page: p, pages, start: (p - 1) * pageSize, end: Math.min(total, p * pageSize) }
}

// A tool result's text, re-indented when it is a JSON object or array.
export function toolResultText(content: unknown): string {
  if (Array.isArray(content) && content.every((c) => c && typeof c === 'object' && typeof c.text === 'string')) {
    return toolResultText(content.map((c) => c.text).join('\n'))
  }
  if (typeof content !== 'string') return JSON.stringify(content, null, 2)
  const t = content.trim()
  if (t.startsWith('{') || t.startsWith('[')) {
    try {
      return JSON.stringify(JSON.parse(t), null, 2)
    } catch {
      return content
    }
  }
  return content
}
