// Chat screens in a plain browser (demo back end): a turn, the recent list, rendering of
// untrusted answers, and the rate-limit countdown.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { ask, mod, openPage, resultsDir, testRig } from './harness.mjs'

const rig = testRig({ staticPage: true, results: true })

const hostile = [
  'Here is code:',
  '',
  '```python',
  'def greet(name):',
  '    return f"hello {name}"',
  '```',
  '',
  '<img src=x onerror="window.__pwned = 1"> <script>window.__pwned = 2</script>',
  '<a href="https://example.org/docs">the docs</a>',
].join('\n')

// A stored conversation of the demo back end, as if an earlier session had left it.
function seedConversation() {
  return (text) => {
    if (localStorage.getItem('seeded')) return
    localStorage.setItem('seeded', '1')
    localStorage.setItem(
      'virtual_conversations',
      JSON.stringify({
        'conv-old': {
          id: 'conv-old',
          title: 'Hostile answer',
          project_id: 'default',
          updated: new Date(Date.now() - 2 * 3600 * 1000).toISOString(),
          message_history: [
            { role: 'user', content: [{ type: 'text', text: 'show me' }] },
            { role: 'assistant', content: [{ type: 'text', text }], model: 'gpt-4o' },
          ],
        },
      }),
    )
  }
}

describe('chat', () => {
  it('sends with Ctrl+Enter, streams the canned answer and lists the conversation', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    const input = page.getByTestId('chat-textarea')
    await page.getByTestId('model-select').locator('option', { hasText: 'GPT-4o' }).waitFor({ state: 'attached' })
    await input.fill('What is Tolvar?')
    await page.keyboard.press(`${mod}+Enter`)
    const answer = page.locator('[data-role="assistant"]').last()
    await answer.getByText('This is the demo back end').waitFor()
    await answer.getByText('Model: claude-sonnet-4-20250514').waitFor()
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').innerText(), 'What is Tolvar?')
    assert.match(await page.locator('[data-role="user"]').innerText(), /^Y\s+What is Tolvar\?$/)
    // Home shows the recent list with the new conversation, which opens again.
    await page.getByRole('button', { name: 'Home' }).click()
    const card = page.getByTestId('mru-card').filter({ hasText: 'What is Tolvar?' })
    await card.getByText('just now').waitFor()
    await card.click()
    await page.getByTestId('chat-box').getByText('This is the demo back end').waitFor()
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('draws a stored answer with highlighted, copyable code and runs none of its markup', async () => {
    const page = await rig.browser.context.newPage()
    page.errors = []
    page.on('pageerror', (err) => page.errors.push(String(err)))
    await page.addInitScript(seedConversation(), hostile)
    await page.addInitScript(() => localStorage.setItem('tolvar-virtual-delay', '0'))
    await page.addInitScript(() => {
      window.tolvarRuntime = {
        on: () => () => {},
        off() {},
        emit() {},
        openURL: (url) => (window.__opened = [...(window.__opened ?? []), url]),
        clipboardText: async () => '',
      }
    })
    await page.goto(rig.server.url)
    const card = page.getByTestId('mru-card').filter({ hasText: 'Hostile answer' })
    await card.getByText('2 hours ago').waitFor()
    await card.click()
    const pre = page.locator('pre.shiki.github-dark.language-python')
    await pre.waitFor()
    assert.ok((await pre.locator('span[class^="token-"]').count()) > 3, 'the code is highlighted')
    await page.locator('.code-block-wrapper').getByRole('button', { name: 'Copy' }).waitFor()
    const markdown = page.locator('[data-role="assistant"] [data-role="markdown"]')
    assert.equal(await markdown.locator('script, [onerror]').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    // A link goes to the system browser and the window stays where it is.
    await markdown.getByRole('link', { name: 'the docs' }).click()
    assert.deepEqual(await page.evaluate(() => window.__opened), ['https://example.org/docs'])
    assert.equal(new URL(page.url()).host, new URL(rig.server.url).host)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('a 429 countdown disables the input until it reaches 0', async () => {
    const page = await rig.browser.context.newPage()
    await page.clock.install()
    await page.addInitScript(() => localStorage.setItem('tolvar-virtual-delay', '0'))
    await page.addInitScript(() => {
      const listeners = new Map()
      window.tolvarRuntime = {
        on(name, fn) {
          if (!listeners.has(name)) listeners.set(name, new Set())
          listeners.get(name).add(fn)
          return () => listeners.get(name)?.delete(fn)
        },
        off: (name) => listeners.delete(name),
        emit: (name, value) => [...(listeners.get(name) ?? [])].forEach((fn) => fn(value)),
        openURL() {},
        clipboardText: async () => '',
      }
    })
    await page.goto(rig.server.url)
    const input = page.getByTestId('chat-textarea')
    await input.waitFor()
    await page.evaluate(() => window.tolvarRuntime.emit('rate_limit_events', { event: 'received_429', wait_time: 4.2 }))
    const banner = page.getByTestId('rate-limit-indicator')
    await banner.getByText('Too many requests to API. The API has requested we wait 5s before making more requests.').waitFor()
    assert.equal(await input.isDisabled(), true)
    await page.clock.runFor(2000)
    await banner.getByText('wait 3s').waitFor()
    assert.equal(await input.isDisabled(), true)
    await page.clock.runFor(3000)
    await banner.waitFor({ state: 'detached' })
    assert.equal(await input.isDisabled(), false)
    await page.close()
  })

  for (const dark of [false, true]) {
    it(`a finished chat in the ${dark ? 'dark' : 'light'} theme (screenshot)`, async () => {
      const page = await rig.browser.context.newPage()
      await page.addInitScript((d) => {
        localStorage.removeItem('seeded')
        localStorage.setItem('tolvar-virtual-delay', '0')
        localStorage.setItem('tolvar-dark-mode', String(d))
      }, dark)
      await page.addInitScript(seedConversation(), hostile)
      await page.goto(rig.server.url)
      await page.getByTestId('mru-card').first().click()
      await page.locator('.code-block-wrapper').waitFor()
      await ask(page, 'And a follow-up?')
      await page.locator('[data-role="assistant"]').last().getByText('Total:').waitFor()
      await page.screenshot({ path: join(resultsDir, `chat-${dark ? 'dark' : 'light'}.png`) })
      await page.close()
    })
  }
})
