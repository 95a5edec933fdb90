// Notes such as "[Response interrupted by user]" that end an answer's text,
// added the way the back end adds them to the saved answer.

export const interruptMarker = '[Response interrupted by user]'

interface Fence {
  ch: string
  len: number
}

function readFence(line: string): (Fence & { rest: string }) | null {
  const m = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(line)
  if (!m) return null
  return { ch: m[1][0], len: m[1].length, rest: m[2] }
}

// `text`, a blank line and `marker`; a code fence the text left open is
// closed first, so the marker is not shown (or copied) as code.
export function appendMarker(text: string, marker: string): string {
  let open: Fence | null = null
  for (const line of text.split('\n')) {
    const f = readFence(line)
    if (!f) continue
    if (!open) {
      if (f.ch === '~' || !f.rest.includes('`')) open = { ch: f.ch, len: f.len }
    } else if (f.ch === open.ch && f.len >= open.len && f.rest.trim() === '') {
      open = null
    }
  }
  let out = text
  if (open) {
    if (out !== '' && !out.endsWith('\n')) out += '\n'
    out += open.ch.repeat(open.len)
  }
  return `${out}\n\n${marker}`
}
