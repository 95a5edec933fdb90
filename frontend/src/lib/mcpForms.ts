// The rules of the tool-server forms, apart from their screens.
import type { EnvVarRow, ServerFormData } from '../stores/mcpServerForm'

export const maxServerNameLength = 100

// What the program's child processes accept as a variable name.
const variableName = /^[A-Za-z_][A-Za-z0-9_]*$/

// Rows with both a name and a value; the others are left out.
export function filledRows(rows: EnvVarRow[]): EnvVarRow[] {
  return rows.filter((r) => r.name.trim() !== '' && r.value.trim() !== '').map((r) => ({ ...r, name: r.name.trim() }))
}

// What is wrong with the variable rows, one message per problem.
export function envRowProblems(rows: EnvVarRow[]): string[] {
  const problems: string[] = []
  const seen = new Set<string>()
  for (const row of rows) {
    const name = row.name.trim()
    if (!name) {
      if (row.value.trim()) problems.push('A variable has a value but no name: enter its name or remove the row')
      continue
    }
    if (!variableName.test(name)) {
      problems.push(`Variable name "${name}" may hold only letters, digits and "_", and may not start with a digit`)
    } else if (seen.has(name)) {
      problems.push(`Variable "${name}" is given twice: keep one of them`)
    }
    seen.add(name)
  }
  return problems
}

// A command line typed into the command field; a path of its own may hold blanks.
export function commandProblem(command: string): string | null {
  const c = command.trim()
  if (!c) return 'Enter the command that starts the server'
  if (/\s/.test(c) && !c.startsWith('/')) {
    return `The command "${c}" holds blanks: put only the program in Command (for example ${c.split(/\s+/)[0]}) and each argument in a field of its own under Command Arguments`
  }
  return null
}

// The id the back end derives from a name before it makes it unique.
export function serverIdFromName(name: string): string {
  const id = name.toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '')
  return id || 'server_1'
}

// Problems that keep the add-server form from being sent. `existingNames` are the names of the
// servers listed now; a second server of the same name could not be told apart on the screens.
// `inProcessIds` are the ids of the servers inside the program, which no new server may take.
export function serverFormProblems(form: ServerFormData, existingNames: string[], inProcessIds: string[] = []): string[] {
  const problems: string[] = []
  const name = form.serverName.trim()
  if (!name) problems.push('Enter a name for the server')
  else if (name.length > maxServerNameLength) {
    problems.push(`The name is too long: at most ${maxServerNameLength} characters (this one has ${name.length})`)
  } else if (existingNames.some((n) => n.trim().toLowerCase() === name.toLowerCase())) {
    problems.push(`A server named "${name}" exists already: choose another name`)
  } else if (inProcessIds.includes(serverIdFromName(name))) {
    problems.push(`"${name}" is the name of a server inside Tolvar: choose another name`)
  }
  const command = commandProblem(form.command)
  if (command) problems.push(command)
  problems.push(...envRowProblems(form.envVars))
  return problems
}

export interface CreationPlan {
  name: string
  details: { command: string; args: string[]; envVariables: Record<string, string> }
  secrets: EnvVarRow[]
}

// The plain variables go with the creation; the secret ones are stored afterwards.
export function creationPlan(form: ServerFormData): CreationPlan {
  const envVariables: Record<string, string> = {}
  const secrets: EnvVarRow[] = []
  for (const row of filledRows(form.envVars)) {
    if (row.isSecret) secrets.push(row)
    else envVariables[row.name] = row.value
  }
  return {
    name: form.serverName.trim(),
    details: { command: form.command.trim(), args: form.args.filter((a) => a.trim() !== ''), envVariables },
    secrets,
  }
}

// Arguments as one line: blanks separate them; double or single quotes keep blanks inside one,
// and inside double quotes \" and \\ stand for " and \.
export function splitArgs(text: string): string[] {
  const out: string[] = []
  let current = ''
  let inWord = false
  let quote: '"' | "'" | null = null
  for (let i = 0; i < text.length; i++) {
    const c = text[i]
    if (quote) {
      if (c === quote) quote = null
      else if (quote === '"' && c === '\\' && (text[i + 1] === '"' || text[i + 1] === '\\')) current += text[++i]
      else current += c
    } else if (c === '"' || c === "'") {
      quote = c
      inWord = true
    } else if (/\s/.test(c)) {
      if (inWord) out.push(current)
      current = ''
      inWord = false
    } else {
      current += c
      inWord = true
    }
  }
  if (inWord) out.push(current)
  return out
}

export function joinArgs(args: string[]): string {
  return args.map((a) => (a === '' || /[\s"'\\]/.test(a) ? `"${a.replace(/[\\"]/g, (m) => `\\${m}`)}"` : a)).join(' ')
}
