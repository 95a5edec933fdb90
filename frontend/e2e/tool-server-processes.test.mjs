// A tool server's processes over the real back end, through tools/devshell: the fake server
// leaves a child behind that has left its group and session (setsid). When the server's
// supervisor is killed with SIGKILL, the listing says at once that the server failed and why,
// and the program ends what the server left behind instead of leaving it to run for good.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { frontendDir, openShellPage, testRig, until } from './harness.mjs'

const fakeServer =
  process.env.TOLVAR_FAKE_MCP_SERVER ?? join(frontendDir, '..', 'build', 'tests', 'support', 'fake_mcp_server')

let marker = ''
const rig = testRig({
  beforeStart: () => assert.ok(existsSync(fakeServer), `${fakeServer} missing: build the C++ side first`),
  shell: {
    async prepare(base) {
      // The record file's path is on every command line of the server's processes.
      marker = join(base, 'escaping-calls.txt')
      await mkdir(join(base, 'mcp-servers'), { recursive: true })
      await writeFile(
        join(base, 'mcp-servers', 'escaping.yaml'),
        `name: Escaping\ncommand: "${fakeServer}"\nargs: ["--escapee", "--record", "${marker}"]\n`,
      )
    },
  },
})

// Live processes whose command line holds the marker, with their parents.
async function marked() {
  const out = []
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const cmdline = await readFile(`/proc/${name}/cmdline`, 'utf8')
      const stat = await readFile(`/proc/${name}/stat`, 'utf8')
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      if (state !== 'Z' && cmdline.includes(marker)) out.push({ pid: Number(name), ppid: Number(ppid) })
    } catch {
      // ended while it was read
    }
  }
  return out
}

const servers = (page) => page.evaluate(() => window.tolvarBindings.cmd.App.GetMCPServersList())

describe('tool-server processes over the real back end', () => {
  it('a server whose supervisor is killed is listed failed and leaves nothing running', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    await until(async () => (await servers(page)).escaping?.status === 'running', 'the server to run')
    await until(async () => (await marked()).length === 2, 'the server and the child it left')
    const procs = await marked()
    const server = procs.find((p) => !procs.some((q) => q.pid === p.ppid))
    const supervisor = server.ppid
    assert.match(await readFile(`/proc/${supervisor}/cmdline`, 'utf8'), /tolvar-supervise/)

    process.kill(supervisor, 'SIGKILL')
    await until(async () => (await servers(page)).escaping?.status === 'failed', 'the server to be listed failed')
    const reason = 'server process exited: signal: killed'
    assert.equal((await servers(page)).escaping.error, reason)
    await until(async () => (await marked()).length === 0, 'nothing of the server to be left')

    // The person sees it too, in the tools panel and the server's details.
    await page.evaluate(() => window.tolvarBindings.cmd.App.CompleteSetup())
    await page.reload()
    await page.locator('[data-sidebar-button="mcp"]').click()
    const entry = page.locator('[data-testid="secondary-sidebar"] [data-panel-item]').filter({ hasText: 'Escaping' })
    await entry.locator('[data-role="status-dot"][data-status="failed"]').waitFor()
    assert.equal(await entry.locator('[data-role="status-reason"]').innerText(), `Failed: ${reason}`)
    await entry.click()
    const details = page.getByTestId('mcp-details')
    await details.getByTestId('mcp-failure-reason').getByText(reason).waitFor()
    assert.match(await details.getByTestId('mcp-failure').innerText(), /The server is not running/)
    await page.close()
  })
})
