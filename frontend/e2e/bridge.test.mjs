// The bridge between page and back end, through tools/devshell (the real registry and
// shim, carried over its loopback WebSocket): concurrent calls, rejections, events,
// the shell functions, and the socket's checks of token, Origin and Host; the frame and
// the About box with what the real back end gives them.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { mod, openShellPage, testRig } from './harness.mjs'

// Sends a raw request and gives back the status line.
function rawStatus(port, lines) {
  return new Promise((ok, fail) => {
    const socket = connect(port, '127.0.0.1', () => socket.write(lines.join('\r\n') + '\r\n\r\n'))
    let data = ''
    socket.on('data', (chunk) => {
      data += chunk
      const eol = data.indexOf('\r\n')
      if (eol >= 0) {
        socket.destroy()
        ok(data.slice(0, eol))
      }
    })
    socket.on('error', fail)
  })
}

const rig = testRig()

describe('bridge over the dev shell', () => {
  it('answers two concurrent calls in the order the back end finishes them', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const result = await page.evaluate(async () => {
      const D = window.tolvarBindings.cmd.DevShell
      const got = []
      const a = D.Hold('a').then((v) => got.push(['a', v]))
      const b = D.Hold('b').then((v) => got.push(['b', v]))
      await D.Release('b', { n: 2 })
      await b
      const afterB = got.length
      await D.Release('a', [1, 'x'])
      await a
      return { got, afterB }
    })
    assert.equal(result.afterB, 1)
    assert.deepEqual(result.got, [['b', { n: 2 }], ['a', [1, 'x']]])
    await page.close()
  })

  it('resolves with plain JSON and rejects with the bare error text', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const result = await page.evaluate(async () => {
      const { App, DevShell } = window.tolvarBindings.cmd
      const settle = (p) => p.then((v) => ['ok', v], (e) => ['rejected', typeof e, e instanceof Error, e])
      return {
        version: await App.GetVersion(),
        empty: await DevShell.OpenedURLs(),
        failed: await settle(DevShell.Fail('failed to load project: not found')),
        mismatch: await settle(DevShell.Fail(42)),
        count: await settle(DevShell.Fail()),
      }
    })
    assert.deepEqual(Object.keys(result.version), ['version', 'buildDate', 'os', 'arch'])
    assert.deepEqual(result.empty, [])
    assert.deepEqual(result.failed, ['rejected', 'string', false, 'failed to load project: not found'])
    assert.deepEqual(result.mismatch, ['rejected', 'string', false, 'cmd.DevShell.Fail: argument 1: expected a string, got an integer'])
    assert.deepEqual(result.count, ['rejected', 'string', false, 'cmd.DevShell.Fail: expected 1 argument, got 0'])
    await page.close()
  })

  it('delivers an event emitted during a call before the call resolves, in its envelope', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const result = await page.evaluate(async () => {
      const seen = []
      const off = window.tolvarRuntime.on('c1stream', (v) => seen.push(v))
      const atResolve = await window.tolvarBindings.cmd.DevShell.Emit('c1stream', { type: 'end' }).then(() => seen.slice())
      off()
      await window.tolvarBindings.cmd.DevShell.Emit('c1stream', { type: 'late' })
      window.tolvarRuntime.on('menu:show-about', (v) => seen.push(['about', v]))
      await window.tolvarBindings.cmd.DevShell.Emit('menu:show-about', null)
      return { atResolve, seen }
    })
    assert.deepEqual(result.atResolve, [{ type: 'end' }])
    assert.deepEqual(result.seen, [{ type: 'end' }, ['about', null]])
    const envelopes = page.frames.flat()
    const event = envelopes.findIndex((e) => e.type === 'event' && e.value?.type === 'end')
    assert.deepEqual(envelopes[event], { type: 'event', name: 'c1stream', value: { type: 'end' } })
    assert.equal(envelopes[event + 1].type, 'reply')
    await page.close()
  })

  it('opens only http, https and mailto addresses and reads the clipboard', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const result = await page.evaluate(async () => {
      const rt = window.tolvarRuntime
      for (const u of ['https://example.org/docs/', 'javascript:alert(1)', 'file:///etc/passwd', 'mailto:a@example.org']) {
        rt.openURL(u)
      }
      await window.tolvarBindings.cmd.DevShell.SetClipboard('sk-pasted')
      return { urls: await window.tolvarBindings.cmd.DevShell.OpenedURLs(), clip: await rt.clipboardText() }
    })
    assert.deepEqual(result.urls, ['https://example.org/docs/', 'mailto:a@example.org'])
    assert.equal(result.clip, 'sk-pasted')
    await page.close()
  })

  it('refuses a socket without the token, with a foreign Origin or Host', async () => {
    const { port, token } = rig.shell
    const upgrade = (query, origin, host = `127.0.0.1:${port}`) => [
      `GET /__tolvar/ws${query} HTTP/1.1`,
      `Host: ${host}`,
      'Upgrade: websocket',
      'Connection: Upgrade',
      'Sec-WebSocket-Version: 13',
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
      ...(origin ? [`Origin: ${origin}`] : []),
    ]
    const self = `http://127.0.0.1:${port}`
    assert.equal(await rawStatus(port, upgrade(`?token=${token}`, self)), 'HTTP/1.1 101 Switching Protocols')
    assert.equal(await rawStatus(port, upgrade('', self)), 'HTTP/1.1 403 Forbidden')
    assert.equal(await rawStatus(port, upgrade(`?token=${token.slice(1)}x`, self)), 'HTTP/1.1 403 Forbidden')
    assert.equal(await rawStatus(port, upgrade(`?token=${token}`, 'http://evil.example')), 'HTTP/1.1 403 Forbidden')
    assert.equal(await rawStatus(port, upgrade(`?token=${token}`, undefined)), 'HTTP/1.1 403 Forbidden')
    assert.equal(await rawStatus(port, upgrade(`?token=${token}`, self, `evil.example:${port}`)), 'HTTP/1.1 403 Forbidden')
    assert.equal(await rawStatus(port, ['GET / HTTP/1.1', `Host: evil.example:${port}`]), 'HTTP/1.1 403 Forbidden')
  })
})

describe('frame over the real back end', () => {
  it('the projects panel lists the project "default"', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    // A fresh data folder is a first run; finish the set-up so the frame shows.
    await page.evaluate(() => window.tolvarBindings.cmd.App.CompleteSetup())
    await page.reload()
    await page.locator('[role="tab"]').first().waitFor()
    await page.keyboard.press(`${mod}+Shift+P`)
    const rows = page.locator('[data-testid="secondary-sidebar"] [data-panel-index]')
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="secondary-sidebar"] [data-panel-index]')].some(
        (el) => el.textContent.trim() === 'default'))
    assert.ok((await rows.allInnerTexts()).map((t) => t.trim()).includes('default'))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it("the About box shows the back end's build date on one line", async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.evaluate(() => window.tolvarBindings.cmd.App.CompleteSetup())
    await page.reload()
    await page.getByTestId('frame').waitFor()
    await page.evaluate(() => window.tolvarRuntime.emit('menu:show-about', null))
    const date = page.getByTestId('about-build-date')
    await page.waitForFunction(() => /UTC$/.test(document.querySelector('[data-testid="about-build-date"]')?.textContent))
    assert.match(await date.innerText(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/)
    // One line box for the whole text, inside the box.
    const layout = await date.evaluate((el) => {
      const range = document.createRange()
      range.selectNodeContents(el)
      const panel = el.closest('[data-testid="about-dialog"]').getBoundingClientRect()
      const text = range.getBoundingClientRect()
      return {
        lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size,
        inside: text.left >= panel.left && text.right <= panel.right,
      }
    })
    assert.deepEqual(layout, { lines: 1, inside: true })
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
