// The page's font stacks. WebKitGTK looks each family named in a stack up in fontconfig, for each
// size and weight the page uses, until one is installed; a family that is not costs a full match
// and an alias check, some fifty fontconfig matches, and the window's first frame waits for them.
// Names that only other systems' browsers know are never installed here, so they cost that and
// can never change which font shows.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'

const css = readFileSync(join(process.cwd(), 'src', 'style.css'), 'utf8')
const elsewhereOnly = ['-apple-system', 'BlinkMacSystemFont', 'ui-sans-serif', 'ui-serif', 'ui-monospace', 'ui-rounded']

function stacks(): string[] {
  return [...css.matchAll(/(?:font-family|--font-[a-z]+)\s*:\s*([^;}]+)/g)].map((m) => m[1].trim())
}

describe('font stacks', () => {
  it("name no family that only another system's browser knows", () => {
    expect(stacks().length).toBeGreaterThan(0)
    for (const stack of stacks()) {
      const families = stack.split(',').map((f) => f.trim().replace(/^["']|["']$/g, ''))
      for (const name of elsewhereOnly) expect(families, stack).not.toContain(name)
    }
  })

  it("replace Tailwind's default sans and mono stacks, which name them", () => {
    const theme = /@theme\s*\{([^}]*)\}/.exec(css)?.[1] ?? ''
    expect(theme).toMatch(/--font-sans\s*:/)
    expect(theme).toMatch(/--font-mono\s*:/)
    const tailwind = readFileSync(join(process.cwd(), 'node_modules', 'tailwindcss', 'theme.css'), 'utf8')
    expect(tailwind).toMatch(/--font-sans:\s*-apple-system/)
  })
})
