// Markdown of answers, instructions and memories: markdown-it, code highlighted by shiki, and
// the result sanitised before any component puts it into the page (model output is untrusted).
// Both libraries are fetched with the first text to render, not at start.
import type { MarkdownIt } from 'markdown-it'
import type { DOMPurify } from 'dompurify'
import type { HighlighterCore, LanguageRegistration } from 'shiki/core'

export const codeMarkerClasses = ['shiki', 'github-dark'] as const

type LanguageModule = { default: LanguageRegistration[] }

// The languages the page highlights; each grammar is fetched the first time a fence names it.
const languages: Record<string, () => Promise<LanguageModule>> = {
  javascript: () => import('shiki/dist/langs/javascript.mjs'),
  typescript: () => import('shiki/dist/langs/typescript.mjs'),
  jsx: () => import('shiki/dist/langs/jsx.mjs'),
  tsx: () => import('shiki/dist/langs/tsx.mjs'),
  html: () => import('shiki/dist/langs/html.mjs'),
  css: () => import('shiki/dist/langs/css.mjs'),
  python: () => import('shiki/dist/langs/python.mjs'),
  java: () => import('shiki/dist/langs/java.mjs'),
  rust: () => import('shiki/dist/langs/rust.mjs'),
  go: () => import('shiki/dist/langs/go.mjs'),
  ruby: () => import('shiki/dist/langs/ruby.mjs'),
  php: () => import('shiki/dist/langs/php.mjs'),
  c: () => import('shiki/dist/langs/c.mjs'),
  cpp: () => import('shiki/dist/langs/cpp.mjs'),
  csharp: () => import('shiki/dist/langs/csharp.mjs'),
  sql: () => import('shiki/dist/langs/sql.mjs'),
  bash: () => import('shiki/dist/langs/bash.mjs'),
  shell: () => import('shiki/dist/langs/shell.mjs'),
  json: () => import('shiki/dist/langs/json.mjs'),
  yaml: () => import('shiki/dist/langs/yaml.mjs'),
  markdown: () => import('shiki/dist/langs/markdown.mjs'),
}

const baseStyle = 'border-radius: 8px; padding: 1em; margin: 1em 0; overflow-x: auto;'
const plainStyle = `background-color: #2d333b; color: #adbac7; ${baseStyle}`
const darkStyle = `background-color: #24292e; ${baseStyle}`

let highlighter: HighlighterCore | undefined
let ready: Promise<void> | undefined
const loading = new Map<string, Promise<void>>()
let md: MarkdownIt | undefined
let mdWithoutHtml: MarkdownIt | undefined
let markdownIt: typeof import('markdown-it').default | undefined
let purifier: DOMPurify | undefined
let libraries: Promise<void> | undefined

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;')
}

function plainBlock(code: string): string {
  return `<pre class="${codeMarkerClasses.join(' ')}" style="${plainStyle}"><code>${escapeHtml(code)}</code></pre>`
}

function highlight(code: string, lang: string): string {
  const language = lang.trim().split(/\s+/)[0] || 'text'
  try {
    if (!highlighter) throw new Error('highlighter not ready')
    if (language !== 'text' && !highlighter.getLoadedLanguages().includes(language)) {
      throw new Error(`language "${language}" is not loaded`)
    }
    return highlighter.codeToHtml(code, {
      lang: language,
      theme: 'github-dark',
      transformers: [
        {
          pre(node) {
            const classes = [...codeMarkerClasses, ...(language !== 'text' ? [`language-${language}`] : [])]
            node.properties.class = classes.join(' ')
            node.properties.style = language === 'text' ? plainStyle : darkStyle
            delete node.properties.tabindex
          },
        },
      ],
    })
  } catch (err) {
    console.warn('Failed to highlight code block:', err)
    return plainBlock(code)
  }
}

function renderer(html = true): MarkdownIt {
  if (!markdownIt) throw new Error('markdown-it not loaded')
  if (!html) {
    mdWithoutHtml ??= markdownIt({ html: false, linkify: true, typographer: true, highlight })
    return mdWithoutHtml
  }
  md ??= markdownIt({ html: true, linkify: true, typographer: true, highlight })
  return md
}

function loadLibraries(): Promise<void> {
  libraries ??= Promise.all([import('markdown-it'), import('dompurify')]).then(([it, purify]) => {
    markdownIt = it.default
    purifier = purify.default
  })
  return libraries
}

async function whenReady(): Promise<void> {
  ready ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }, theme] = await Promise.all([
      import('shiki/core'),
      import('shiki/engine/javascript'),
      import('shiki/dist/themes/github-dark.mjs'),
    ])
    // The JavaScript engine needs no WebAssembly, which the window's content policy refuses.
    highlighter = await createHighlighterCore({ themes: [theme.default], langs: [], engine: createJavaScriptRegexEngine() })
  })()
  await Promise.all([loadLibraries(), ready])
}

async function loadLanguage(name: string): Promise<void> {
  const load = languages[name]
  if (!load || !highlighter) return
  let pending = loading.get(name)
  if (!pending) {
    pending = load()
      .then((mod) => highlighter!.loadLanguage(mod.default))
      .catch((err) => console.warn(`Failed to load the "${name}" grammar:`, err))
    loading.set(name, pending)
  }
  await pending
}

// Markup that may hold model output is cleaned of anything that runs, loads or steers the page.
const purifyConfig = {
  FORBID_TAGS: ['style', 'form', 'link', 'meta', 'base', 'iframe', 'frame', 'frameset', 'object', 'embed', 'input', 'button', 'textarea', 'select', 'option'],
  FORBID_ATTR: ['formaction', 'action', 'srcdoc', 'ping', 'target'],
  SANITIZE_DOM: true,
  SANITIZE_NAMED_PROPS: true,
  ALLOW_DATA_ATTR: false,
}

let hooked = false
export async function sanitizeHtml(html: string): Promise<string> {
  await loadLibraries()
  const DOMPurify = purifier!
  if (!hooked) {
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) node.setAttribute('rel', 'noopener noreferrer')
    })
    hooked = true
  }
  return DOMPurify.sanitize(html, purifyConfig) as string
}

// With html false, raw HTML in the text is shown as text, never taken as markup.
export async function renderMarkdown(text: string, { html = true }: { html?: boolean } = {}): Promise<string> {
  await whenReady()
  const it = renderer(html)
  const tokens = it.parse(text ?? '', {})
  const wanted = new Set(tokens.filter((t) => t.type === 'fence').map((t) => t.info.trim().split(/\s+/)[0]).filter(Boolean))
  await Promise.all([...wanted].map(loadLanguage))
  return await sanitizeHtml(it.renderer.render(tokens, it.options, {}))
}
