// Tool servers over the real back end, through tools/devshell: the reference server
// "everything" (from tests/peers, installed from its lock file) is defined in the
// tool-server folder before start-up, runs with its tools, a project selects its echo
// tool, and a chat turn whose model (a fake Ollama server) asks for echo gets the tool's
// result and streams its final answer. Restart and delete work, and the sidebar lists
// the server.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import {
  ask,
  enableOllama,
  endedTurn,
  findFile,
  frontendDir,
  mod,
  ollamaLine,
  openShellPage,
  selectOllamaModel,
  startFakeOllama,
  testRig,
  until,
} from './harness.mjs'

const model = 'tiny:latest'
const everything = join(frontendDir, '..', 'tests', 'peers', 'node_modules', '.bin', 'mcp-server-everything')
const asked = 'ping from the model'

// Asks for the echo tool first; once the tool's answer is in the history, answers with it.
async function startToolUsingOllama() {
  return startFakeOllama({
    model,
    async chat(request, res) {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      // Asks once; whatever the tool gave back, the second answer ends the turn.
      if (!request.messages.some((m) => m.role === 'tool')) {
        res.write(ollamaLine(model, { content: '', tool_calls: [{ function: { name: 'everything_echo', arguments: { message: asked } } }] }, { done: false }))
        res.end(ollamaLine(model, { content: '' }, { done: true, done_reason: 'stop', prompt_eval_count: 10, eval_count: 2 }))
        return
      }
      const result = request.messages.findLast((m) => m.role === 'tool').content
      res.write(ollamaLine(model, { content: 'The tool answered: ' }, { done: false }))
      res.write(ollamaLine(model, { content: `${result}.` }, { done: false }))
      res.end(ollamaLine(model, { content: '' }, { done: true, done_reason: 'stop', prompt_eval_count: 20, eval_count: 5 }))
    },
  })
}

const rig = testRig({
  beforeStart: () => assert.ok(existsSync(everything), `${everything} missing: run scripts/install-deps`),
  ollama: startToolUsingOllama,
  shell: {
    async prepare(base) {
      await mkdir(join(base, 'mcp-servers'), { recursive: true })
      await writeFile(join(base, 'mcp-servers', 'everything.yaml'), `name: Everything\ncommand: "${everything}"\n`)
    },
  },
})

const servers = (page) => page.evaluate(() => window.tolvarBindings.cmd.App.GetMCPServersList())

describe('tool servers over the real back end', () => {
  it('starts the stored server and lists it running with its tools', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await until(async () => (await servers(page)).everything?.status === 'running', 'the server to run')
    const listed = (await servers(page)).everything
    assert.equal(listed.info.name, 'Everything')
    assert.equal(listed.info.type, 'external')
    assert.ok(listed.tools.some((t) => t.name === 'echo'))
    const tools = await page.evaluate(() => window.tolvarBindings.cmd.App.GetAllMCPTools())
    assert.ok(tools.some((t) => t.name === 'everything_echo'))
    await page.close()
  })

  it('a chat turn calls the selected tool and streams the final answer', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await enableOllama(page, rig.ollama.url)
    await page.evaluate(() =>
      window.tolvarBindings.cmd.ProjectsService.UpdateProjectMCPToolSelection({
        project_id: 'default',
        enable_all_tools: false,
        selected_tools: ['everything.echo'],
      }),
    )
    await page.reload()
    await selectOllamaModel(page, model)
    await ask(page, 'Please use the echo tool.')
    await page.locator('[data-role="assistant"]').last().getByText(`The tool answered: Echo: ${asked}.`).waitFor()

    // The model was offered only the selected tool, and saw its result.
    assert.equal(rig.ollama.requests.length, 2)
    assert.deepEqual(rig.ollama.requests[0].tools.map((t) => t.function.name), ['everything_echo'])
    assert.match(JSON.stringify(rig.ollama.requests[1].messages), new RegExp(`Echo: ${asked}`))

    const conversationId = await endedTurn(page)
    const saved = await readFile(await findFile(rig.shell.base, `${conversationId}.yaml`), 'utf8')
    assert.match(saved, /tool_use/)
    assert.match(saved, /everything_echo/)
    assert.match(saved, /tool_result/)
    assert.match(saved, new RegExp(`Echo: ${asked}`))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('the sidebar lists the server', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await page.keyboard.press(`${mod}+Shift+M`)
    const row = page.getByTestId('secondary-sidebar').getByText('Everything')
    await row.waitFor()
    await until(
      async () => (await page.locator('[data-role="status-dot"]').first().getAttribute('data-status')) === 'running',
      'the running dot',
    )
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('restarts and deletes the server; bad ids are refused', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const call = (method, ...args) =>
      page.evaluate(
        async ([m, a]) => {
          try {
            return { ok: await window.tolvarBindings.cmd.App[m](...a) }
          } catch (e) {
            return { error: String(e) }
          }
        },
        [method, args],
      )
    for (const bad of ['', '../everything', 'a/b']) {
      assert.ok((await call('DeleteMCPServer', bad)).error, `delete of ${JSON.stringify(bad)}`)
      assert.ok((await call('RestartMCPServer', bad)).error, `restart of ${JSON.stringify(bad)}`)
    }
    assert.match((await call('RestartMCPServer', 'nope')).error, /server nope not found/)
    assert.match((await call('CreateMCPServer', 'x'.repeat(10240), { command: 'x' })).error, /too long/)
    assert.match((await call('CreateMCPServer', 'Missing', { command: 'tolvar-no-such-server' })).error, /failed to start: executable file not found in \$PATH: tolvar-no-such-server/)
    assert.equal((await servers(page)).everything.status, 'running')

    assert.deepEqual(await call('RestartMCPServer', 'everything'), { ok: null })
    assert.equal((await servers(page)).everything.status, 'running')
    assert.deepEqual(await call('DeleteMCPServer', 'everything'), { ok: null })
    assert.equal((await servers(page)).everything, undefined)
    assert.equal(existsSync(join(rig.shell.base, 'mcp-servers', 'everything.yaml')), false)
    await page.close()
  })
})
