// How the highlighter's JavaScript engine turns an Oniguruma pattern into a RegExp, split in two
// so that the costly half may run in a worker: the options are those of the engine's own
// constructor (shiki's defaultJavaScriptRegexConstructor), checked against it in the tests.
import { EmulatedRegExp, toRegExpDetails } from 'oniguruma-to-es'

export const regexOptions = {
  global: true,
  hasIndices: true,
  lazyCompileLength: 3000,
  rules: {
    allowOrphanBackrefs: true,
    asciiWordBoundaries: true,
    captureGroup: true,
    recursionLimit: 5,
    singleline: true,
  },
  target: 'auto',
} as const

export type Details = ReturnType<typeof toRegExpDetails>
export type Converted = { details: Details; error?: undefined } | { details?: undefined; error: string }

export function convert(source: string): Converted {
  try {
    return { details: toRegExpDetails(source, regexOptions) }
  } catch (err) {
    return { error: String((err as Error)?.message ?? err) }
  }
}

// As the engine's constructor builds it from the same details.
export function build(converted: Converted): RegExp | Error {
  const d = converted.details
  if (!d) return new Error(converted.error)
  return d.options ? new EmulatedRegExp(d.pattern, d.flags, d.options) : new RegExp(d.pattern, d.flags)
}

// The same RegExp, compiled only as it first runs: the engine's scanner runs one with no other
// options through a RegExp of its pattern and flags, made as it first runs.
export function lazyBuild(converted: Converted): RegExp | Error {
  const d = converted.details
  if (!d) return new Error(converted.error)
  return new EmulatedRegExp(d.pattern, d.flags, { ...d.options, lazyCompile: true })
}
