// The markup of a highlighted code block, written straight from the highlighter's tokens. The
// highlighter's own way builds a tree of nodes for every token and then writes it out: for a
// streaming answer that is most of the garbage of a render, and enough of it outlives the
// young generation to fill the heap. What is written here is the highlighter's markup to the
// byte (codeMarkup.test.ts holds the two side by side).
import type { ThemedToken } from 'shiki/core'

export const codeMarkerClasses = ['shiki', 'github-dark'] as const
// On the code element of a highlighted block, whose lines are elements of their own.
export const codeLinesClass = 'code-lines'

const baseStyle = 'border-radius: 8px; padding: 1em; margin: 1em 0; overflow-x: auto;'
export const plainStyle = `background-color: #2d333b; color: #adbac7; ${baseStyle}`
export const darkStyle = `background-color: #24292e; ${baseStyle}`

// The font style bits of a token, as the grammar engine numbers them.
const italic = 1
const bold = 2
const underline = 4
const strikethrough = 8

// Everything before the first line: the block and its code element.
export function codeBlockHead(language: string): string {
  const classes = [...codeMarkerClasses, ...(language !== 'text' ? [`language-${language}`] : [])].join(' ')
  return `<pre class="${escapeAttr(classes)}" style="${language === 'text' ? plainStyle : darkStyle}"><code class="${codeLinesClass}">`
}

export const codeBlockTail = '</code></pre>'

// The lines of a block, each a span of its own, separated by line breaks.
export function codeLinesMarkup(lines: ThemedToken[][]): string {
  let out = ''
  for (let i = 0; i < lines.length; i++) {
    if (i) out += '\n'
    out += '<span class="line">'
    for (const token of mergeWhitespace(lines[i])) {
      const style = tokenStyle(token)
      out += style ? `<span class="${tokenClass(style)}">` : '<span>'
      out += escapeText(token.content) + '</span>'
    }
    out += '</span>'
  }
  return out
}

// A token's colour and font style go by a class, one rule for each distinct style in a sheet of
// the page's own: in WebKit an element with a style attribute of its own keeps memory after it
// has gone, and a long conversation's page grew by some 20 MB with every answer of code.
export const tokenClassPrefix = 'token-'
const tokenClasses = new Map<string, string>()
const tokenClassStyles = new Map<string, string>()
let tokenSheet: CSSStyleSheet | null | undefined

function tokenClass(style: string): string {
  let name = tokenClasses.get(style)
  if (name !== undefined) return name
  // Named after the style itself, so that markup made apart (kept, or by a page loaded anew)
  // reads the same.
  let hash = 0x811c9dc5
  for (let i = 0; i < style.length; i++) hash = Math.imul(hash ^ style.charCodeAt(i), 0x01000193)
  name = `${tokenClassPrefix}${(hash >>> 0).toString(36)}`
  while (tokenClassStyles.has(name)) name += 'x'
  tokenClasses.set(style, name)
  tokenClassStyles.set(name, style)
  if (tokenSheet === undefined && typeof document !== 'undefined') {
    const el = document.createElement('style')
    el.dataset.role = 'token-styles'
    document.head.append(el)
    tokenSheet = el.sheet
  }
  tokenSheet?.insertRule(`.shiki .${name} { ${style} }`, tokenSheet.cssRules.length)
  return name
}

type ThemeColours = { fg?: string; colors?: Record<string, string>; tokenColors?: { settings?: { foreground?: string; background?: string; fontStyle?: string } }[] }
const fontStyleBits: Record<string, number> = { italic, bold, underline, strikethrough }

// The rules of every token style the theme can give, added at once as the highlighter is made:
// a rule added to the page's sheet later had the page restyle all it holds, and in the window a
// long answer's page was held for seconds as a fence first showed a style (an unclosed
// string's). A token takes its colour and its font style from the theme's rules apart, so every
// colour goes with every font style; the grammar engine writes colours in capitals.
export function prepareTokenClasses(theme: ThemeColours): void {
  const colours = new Set<string>()
  const fonts = new Set<number>([0])
  const backed: { bg: string; fg?: string }[] = []
  const fg = theme.fg ?? theme.colors?.['editor.foreground']
  if (fg) colours.add(fg.toUpperCase())
  for (const { settings } of theme.tokenColors ?? []) {
    if (settings?.foreground) colours.add(settings.foreground.toUpperCase())
    if (settings?.fontStyle !== undefined) fonts.add(settings.fontStyle.split(/\s+/).reduce((bits, name) => bits | (fontStyleBits[name] ?? 0), 0))
    if (settings?.background) backed.push({ bg: settings.background.toUpperCase(), fg: settings.foreground?.toUpperCase() })
  }
  for (const colour of colours) for (const fs of fonts) tokenClass(styleOf(colour, undefined, fs))
  for (const { bg, fg } of backed) for (const colour of fg ? [fg] : colours) for (const fs of fonts) tokenClass(styleOf(colour, bg, fs))
}

// The style a token class stands for.
export function tokenClassStyle(name: string): string | undefined {
  return tokenClassStyles.get(name)
}

function tokenStyle(token: ThemedToken): string {
  return styleOf(token.color, token.bgColor, token.fontStyle)
}

function styleOf(color: string | undefined, bgColor: string | undefined, fs: number | undefined): string {
  let out = color ? `color:${color}` : ''
  if (bgColor) out = out ? `${out};background-color:${bgColor}` : `background-color:${bgColor}`
  if (fs) {
    if (fs & italic) out = out ? `${out};font-style:italic` : 'font-style:italic'
    if (fs & bold) out = out ? `${out};font-weight:bold` : 'font-weight:bold'
    const decoration = fs & underline && fs & strikethrough ? 'underline line-through' : fs & underline ? 'underline' : fs & strikethrough ? 'line-through' : ''
    if (decoration) out = out ? `${out};text-decoration:${decoration}` : `text-decoration:${decoration}`
  }
  return out
}

// Whitespace-only tokens go into the token after them (not the last of a line, nor into or from
// an underlined or struck-through one), as the highlighter writes them.
function mergeWhitespace(line: ThemedToken[]): ThemedToken[] {
  if (line.length <= 1) return line
  const out: ThemedToken[] = []
  let carry = ''
  let carryOffset = 0
  let carrying = false
  for (let i = 0; i < line.length; i++) {
    const token = line[i]
    const fs = token.fontStyle
    const mergeable = !(fs && (fs & underline || fs & strikethrough))
    if (mergeable && i + 1 < line.length && whitespaceOnly(token.content)) {
      if (!carrying) {
        carryOffset = token.offset
        carrying = true
      }
      carry += token.content
    } else if (carrying) {
      if (mergeable) out.push({ ...token, offset: carryOffset, content: carry + token.content })
      else out.push({ content: carry, offset: carryOffset }, token)
      carrying = false
      carry = ''
    } else {
      out.push(token)
    }
  }
  return out
}

function whitespaceOnly(text: string): boolean {
  if (!text.length) return false
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c === 32 || (c >= 9 && c <= 13)) continue
    if (c < 128) return false
    if (c === 160 || c === 5760 || (c >= 8192 && c <= 8202) || c === 8232 || c === 8233 || c === 8239 || c === 8287 || c === 12288 || c === 65279) continue
    return false
  }
  return true
}

function escapeText(text: string): string {
  return /[&<]/.test(text) ? text.replace(/&/g, '&#x26;').replace(/</g, '&#x3C;') : text
}

function escapeAttr(text: string): string {
  return /[\0"&'`]/.test(text)
    ? text.replace(/&/g, '&#x26;').replace(/\0/g, '&#x0;').replace(/"/g, '&#x22;').replace(/'/g, '&#x27;').replace(/`/g, '&#x60;')
    : text
}
