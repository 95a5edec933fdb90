// The first answer after the page opens, its grammars not loaded yet: its code ends highlighted
// exactly as the same code in a later answer, whose grammars were there from the start.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { ask, openChatPage, testRig, until } from './harness.mjs'
import { streamAnswer } from './longAnswer.mjs'

const model = 'tiny:latest'
const cpp = [
  '#include <vector>',
  '#define SQUARE(x) ((x) * (x))',
  'template <typename T>',
  'class Box : public Base<T> {',
  ' public:',
  '  explicit Box(T v) : v_(std::move(v)) {}',
  '  auto operator<=>(const Box&) const = default;',
  ' private:',
  '  T v_;',
  '};',
  'int main() {',
  '  std::vector<int> xs{1, 2, 3};',
  '  for (auto x : xs) printf("%d\\n", x);  // each',
  '  auto s = R"(raw <b>)";',
  '  return 0;',
  '}',
].join('\n')
const answer = 'The code:\n\n```cpp\n' + cpp + '\n```\n\nAnd in Python:\n\n```python\ndef f(x):\n    return x * 2  # twice\n```\n\nThat is all.\n'

const rig = testRig({
  ollama: {
    model,
    async chat(_request, res) {
      await streamAnswer(res, model, answer, { size: 20, perSecond: 100 })
    },
  },
})

// The last answer's fences once it is final, as markup.
async function finalFences(page, count) {
  const last = page.locator('[data-role="assistant"]').nth(count - 1)
  await last.locator('.chat-text-block:not([data-streaming])').getByText('That is all.').waitFor({ timeout: 120_000 })
  await until(() => last.locator('.code-copy-button').count().then((n) => n === 2), 'the copy buttons of the final answer')
  // The code of a streamed answer may sit in chunks of lines, which only lay it out.
  return await last.locator('[data-role="markdown"] pre').evaluateAll((all) =>
    all.map((pre) => {
      const copy = pre.cloneNode(true)
      copy.querySelector('code')?.removeAttribute('data-chunks')
      for (const chunk of [...copy.querySelectorAll('.code-chunk')]) chunk.replaceWith(...chunk.childNodes)
      return copy.outerHTML
    }),
  )
}

describe('the first answer after the page opens', () => {
  it('has its code highlighted exactly as a later answer does', async () => {
    const page = await openChatPage(rig, model)
    await ask(page, 'Show me some code.')
    const first = await finalFences(page, 1)
    await ask(page, 'Again.')
    const later = await finalFences(page, 2)
    assert.equal(first.length, 2)
    assert.match(first[0], /^<pre class="shiki github-dark language-cpp"/)
    assert.ok((first[0].match(/<span class="token-/g) ?? []).length > 20, "the C++ fence is highlighted")
    assert.deepEqual(first, later)
    assert.deepEqual([...page.errors, ...page.consoleErrors], [])
    await page.close()
  })
})
