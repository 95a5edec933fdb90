import { describe, expect, it } from 'vitest'
import { appendMarker, interruptMarker as m } from './marker'

describe('appendMarker', () => {
  it.each([
    ['plain text', 'Hello world', `Hello world\n\n${m}`],
    ['closed fence', '```py\nx = 1\n```\nDone.', `\`\`\`py\nx = 1\n\`\`\`\nDone.\n\n${m}`],
    ['open fence', 'Here:\n```py\nx = 1', `Here:\n\`\`\`py\nx = 1\n\`\`\`\n\n${m}`],
    ['longer tilde fence with others inside', '~~~~\n```\n~~~\nx', `~~~~\n\`\`\`\n~~~\nx\n~~~~\n\n${m}`],
    ['four spaces is code, not a fence', '    ```\ntext', `    \`\`\`\ntext\n\n${m}`],
  ])('%s', (_name, text, want) => {
    expect(appendMarker(text, m)).toBe(want)
  })
})
