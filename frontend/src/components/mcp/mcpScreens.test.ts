import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import McpServerDetails from './McpServerDetails.vue'
import CustomServerSettings from './CustomServerSettings.vue'
import FilesystemSettings from './FilesystemSettings.vue'
import MCPWizardPage from '../../screens/MCPWizardPage.vue'
import { useMcpServersStore } from '../../stores/mcpServers'
import { useMcpServerFormStore, type ServerFormData } from '../../stores/mcpServerForm'
import { creationPlan, joinArgs, serverFormProblems, splitArgs } from '../../lib/mcpForms'
import { eventBus } from '../../bindings'
import type { MCPServerDetails } from '../../bindings/models/mcp'
import { button, click, type, useComponentTests } from '../../test/componentTests'
import { fails, installFakeBindings } from '../../test/fakeBindings'

const { mountWith } = useComponentTests()

function server(id: string, type: string, extra: Partial<MCPServerDetails> = {}): MCPServerDetails {
  return {
    info: { id, name: id === 'filesystem' ? 'Filesystem' : `Server ${id}`, shortDescription: 'short', description: 'long', type },
    config: { name: `Server ${id}`, command: '/bin/srv', args: ['--stdio'], envVariables: {} },
    status: 'running',
    ...extra,
  } as MCPServerDetails
}

function form(over: Partial<ServerFormData>): ServerFormData {
  return { serverName: 'Everything', command: 'npx', args: [''], envVars: [{ name: '', value: '', isSecret: false }], ...over }
}

describe('add-server form rules', () => {
  it('refuses bad input with a message that says what to do', () => {
    const cases: [string, Partial<ServerFormData>, RegExp][] = [
      ['a command line in the command field', { command: 'npx -y @modelcontextprotocol/server-everything' }, /holds blanks: put only the program in Command \(for example npx\)/],
      ['no command', { command: '  ' }, /Enter the command/],
      ['a name already used', { serverName: ' server one ' }, /A server named "server one" exists already/],
      ['a 10 KB name', { serverName: 'x'.repeat(10240) }, /The name is too long: at most 100 characters \(this one has 10240\)/],
      ['the same variable twice', { envVars: [{ name: 'K', value: '1', isSecret: false }, { name: 'K', value: '2', isSecret: true }] }, /Variable "K" is given twice/],
      ['a value without a name', { envVars: [{ name: ' ', value: 'v', isSecret: false }] }, /has a value but no name/],
      ['a name the environment cannot hold', { envVars: [{ name: 'A=B', value: 'v', isSecret: false }] }, /may hold only letters, digits and "_"/],
      ['the id of a server inside the program', { serverName: 'Tolvar Context' }, /"Tolvar Context" is the name of a server inside Tolvar/],
      ['the same id written otherwise', { serverName: ' tolvar_context!' }, /is the name of a server inside Tolvar/],
    ]
    for (const [what, over, want] of cases) {
      const problems = serverFormProblems(form(over), ['Server One'], ['tolvar_context'])
      expect(problems.join('\n'), what).toMatch(want)
    }
    // A program path of its own may hold blanks.
    expect(serverFormProblems(form({ command: '/opt/My Tools/server' }), [])).toEqual([])
    expect(serverFormProblems(form({ serverName: 'Tolvar Context Helper' }), [], ['tolvar_context'])).toEqual([])
  })

  it('sends plain variables with the creation and keeps secret ones apart', () => {
    const plan = creationPlan(
      form({
        serverName: ' Everything ',
        args: ['-y', '', 'pkg'],
        envVars: [
          { name: 'PLAIN', value: 'p', isSecret: false },
          { name: 'TOKEN', value: 's3cret', isSecret: true },
          { name: 'EMPTY', value: '', isSecret: false },
        ],
      }),
    )
    expect(plan).toEqual({
      name: 'Everything',
      details: { command: 'npx', args: ['-y', 'pkg'], envVariables: { PLAIN: 'p' } },
      secrets: [{ name: 'TOKEN', value: 's3cret', isSecret: true }],
    })
  })

  it('joins and splits arguments with blanks and quotes losslessly', () => {
    for (const args of [['-y', 'pkg'], ['a b', 'c'], ['say "hi"', "it's", 'back\\slash', ''], []]) {
      expect(splitArgs(joinArgs(args))).toEqual(args)
    }
    expect(splitArgs(`  --dir "/my docs"  'x y' plain `)).toEqual(['--dir', '/my docs', 'x y', 'plain'])
  })
})

describe('"New MCP Server"', () => {
  it('writes nothing while the form is refused, then creates the server and stores its secret under the new id', async () => {
    const listed: Record<string, MCPServerDetails> = { one: server('one', 'external') }
    const fake = installFakeBindings({
      'App.GetMCPServersList': () => listed,
      'App.CreateMCPServer': (name: unknown) => {
        listed.everything = server('everything', 'external', { info: { id: 'everything', name: name as string, shortDescription: '', description: '', type: 'external' } })
      },
      'App.UpdateMCPServerEnvironmentVariable': undefined,
    })
    const w = mountWith(MCPWizardPage, { tabId: 't1' })
    await useMcpServersStore().fetchServers()
    await type(w.get('[data-testid="mcp-form-name"]').element, 'Server one')
    await type(w.get('[data-testid="mcp-form-command"]').element, 'npx -y x')
    expect(w.get('[data-testid="mcp-form-problems"]').text()).toMatch(/exists already[\s\S]*holds blanks/)
    expect((w.get('[data-testid="mcp-form-create"]').element as HTMLButtonElement).disabled).toBe(true)
    await w.get('form').trigger('submit')
    expect(fake.callsOf('App.CreateMCPServer')).toEqual([])

    await type(w.get('[data-testid="mcp-form-name"]').element, 'Everything')
    await type(w.get('[data-testid="mcp-form-command"]').element, 'npx')
    await type(w.get('[data-testid="mcp-form-arg"]').element, '@modelcontextprotocol/server-everything')
    await type(w.get('[data-testid="env-name"]').element, 'API_TOKEN')
    await type(w.get('[data-testid="env-value"]').element, 's3cret')
    await w.get('[data-testid="env-secret"]').setValue(true)
    expect(w.find('[data-testid="mcp-form-problems"]').exists()).toBe(false)
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(fake.callsOf('App.CreateMCPServer')).toEqual([
      ['Everything', { command: 'npx', args: ['@modelcontextprotocol/server-everything'], envVariables: {} }],
    ])
    expect(fake.callsOf('App.UpdateMCPServerEnvironmentVariable')).toEqual([['everything', 'API_TOKEN', 's3cret', true]])
    expect(w.get('[data-testid="mcp-created"]').text()).toContain('MCP server "Everything" created successfully!')

    await click(button('Create Another', w.element))
    expect(useMcpServerFormStore().formFor('t1').serverName).toBe('')
    expect((w.get('[data-testid="mcp-form-name"]').element as HTMLInputElement).value).toBe('')
  })

  it('shows the back end\'s refusal below the form', async () => {
    installFakeBindings({ 'App.GetMCPServersList': {}, 'App.CreateMCPServer': fails('server created but failed to start: no such file') })
    const w = mountWith(MCPWizardPage, { tabId: 't2' })
    await type(w.get('[data-testid="mcp-form-name"]').element, 'Broken')
    await type(w.get('[data-testid="mcp-form-command"]').element, '/nowhere/srv')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(w.get('[data-testid="mcp-form-error"]').text()).toBe('server created but failed to start: no such file')
  })

  it('a server saved whose start failed is told as such, not as a name taken by another', async () => {
    const listed: Record<string, MCPServerDetails> = {}
    const reason = 'executable file not found in $PATH: mcp-weather-servr'
    installFakeBindings({
      'App.GetMCPServersList': () => listed,
      'App.CreateMCPServer': (name: unknown) => {
        listed.weather = server('weather', 'external', { status: 'failed', error: reason, info: { id: 'weather', name: name as string, shortDescription: '', description: '', type: 'external' } })
        throw new Error(`server created but failed to start: ${reason}`)
      },
    })
    const w = mountWith(MCPWizardPage, { tabId: 't3' })
    await type(w.get('[data-testid="mcp-form-name"]').element, 'Weather')
    await type(w.get('[data-testid="mcp-form-command"]').element, 'mcp-weather-servr')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(w.text()).not.toContain('exists already')
    expect(w.get('[data-testid="mcp-saved-not-started"]').text()).toContain('MCP server "Weather" was saved but did not start')
    expect(w.get('[data-testid="mcp-saved-reason"]').text()).toBe(reason)
    await w.get('[data-testid="mcp-open-saved"]').trigger('click')
    expect(useMcpServersStore().selectedServerId).toBe('weather')
  })
})

describe('"MCP Settings"', () => {
  it('offers restart and uninstall by type and says why a server cannot be uninstalled', () => {
    const cases: [string, boolean, boolean, string | null][] = [
      ['external', true, true, null],
      ['built-in', true, false, 'mcp-builtin-note'],
      ['internal', false, false, 'mcp-internal-note'],
    ]
    for (const [kind, restart, uninstall, note] of cases) {
      const w = mountWith(McpServerDetails, { server: server('s', kind) })
      expect(w.find('[data-testid="mcp-restart"]').exists(), kind).toBe(restart)
      expect(w.find('[data-testid="mcp-uninstall"]').exists(), kind).toBe(uninstall)
      if (note) expect(w.get(`[data-testid="${note}"]`).text()).toMatch(/cannot be/)
    }
  })

  it('uninstalls after confirmation and shows a failed restart for a while', async () => {
    vi.useFakeTimers()
    const fake = installFakeBindings({
      'App.GetMCPServersList': { s: server('s', 'external'), t: server('t', 'external') },
      'App.DeleteMCPServer': undefined,
      'App.RestartMCPServer': fails('failed to start server s: exec failed'),
    })
    const store = useMcpServersStore()
    await store.fetchServers()
    const w = mountWith(McpServerDetails, { server: store.servers.s })
    await click(w.get('[data-testid="mcp-restart"]').element as HTMLElement)
    expect(w.get('[data-testid="mcp-action-error"]').text()).toBe('failed to start server s: exec failed')
    vi.advanceTimersByTime(5000)
    await flushPromises()
    expect(w.find('[data-testid="mcp-action-error"]').exists()).toBe(false)

    await click(w.get('[data-testid="mcp-uninstall"]').element as HTMLElement)
    expect(w.get('[data-testid="mcp-confirm"]').text()).toContain('Confirm uninstall?')
    expect(fake.callsOf('App.DeleteMCPServer')).toEqual([])
    await click(w.get('[data-testid="mcp-confirm-yes"]').element as HTMLElement)
    expect(fake.callsOf('App.DeleteMCPServer')).toEqual([['s']])
    expect(Object.keys(store.servers)).toEqual(['t'])
    expect(store.selectedServerId).toBe('t')
    expect(w.get('[data-testid="mcp-uninstalled"]').text()).toBe('Uninstalled')
  })

  it('keeps an uninstalled server gone when a listing asked for before the uninstall answers after it', async () => {
    // Stopping the server announces a change; the listing it asks for can read the definition
    // before its file is gone and answer after the uninstall has.
    for (const read of ['reloadQuietly', 'fetchServers'] as const) {
      const listed: Record<string, MCPServerDetails> = { s: server('s', 'external'), t: server('t', 'external') }
      let held: ((v: unknown) => void) | null = null
      let hold = false
      installFakeBindings({
        'App.GetMCPServersList': () => (hold ? new Promise((ok) => (held = ok)) : { ...listed }),
        'App.DeleteMCPServer': () => void delete listed.s,
      })
      const store = useMcpServersStore()
      await store.fetchServers()
      hold = true
      const stale = { ...listed }
      const reading = store[read]()
      await flushPromises()
      hold = false
      await store.deleteMCPServer('s')
      held!(stale)
      await reading
      expect(Object.keys(store.servers), read).toEqual(['t'])
      expect(store.selectedServerId, read).toBe('t')
    }
  })

  it('lists tools with their parameters', async () => {
    const s = server('s', 'external', {
      tools: [
        { name: 'echo', description: 'Echoes', inputSchema: { type: 'object', properties: { message: { type: 'string', description: 'What to say' }, n: {} } } },
        { name: 'noop', description: 'Nothing', inputSchema: { type: 'object' } },
      ],
    })
    const w = mountWith(McpServerDetails, { server: s })
    const tools = w.findAll('[data-testid="mcp-tool"] > button')
    await tools[0].trigger('click')
    await tools[1].trigger('click')
    const params = w.findAll('[data-testid="mcp-tool-params"]').map((p) => p.text())
    expect(params[0]).toContain('message: What to say (string)')
    expect(params[0]).toContain('n: No description available')
    expect(params[1]).toContain("This tool doesn't require any parameters.")
  })

  it('marks the tools that are not offered to models', () => {
    const s = server('s', 'external', {
      tools: [
        { name: 'fine', description: 'Fine', inputSchema: { type: 'object' } },
        { name: 'has space', description: 'Odd', inputSchema: { type: 'object' }, refused: 'its model name holds characters other than letters, digits, "_" and "-"' },
      ],
    })
    const w = mountWith(McpServerDetails, { server: s })
    const tools = w.findAll('[data-testid="mcp-tool"]')
    expect(tools[0].find('[data-testid="mcp-tool-refused"]').exists()).toBe(false)
    expect(tools[1].get('[data-testid="mcp-tool-refused"]').text()).toBe(
      'Not offered to models: its model name holds characters other than letters, digits, "_" and "-"',
    )
  })

  it('a server that does not run says why, and names its log only when the back end has one', () => {
    const log = '/data/logs/broken.log'
    const reason = 'did not answer initialize within 30 s\nLast lines of its standard error:\nno config'
    const cases: [string, Partial<MCPServerDetails>, string, string | null, string | null][] = [
      ['stopped without a log', { status: 'stopped' }, 'Stopped', null, null],
      ['stopped with a log', { status: 'stopped', logFile: log }, 'Stopped', null, log],
      ['failed with a log', { status: 'failed', error: reason, logFile: log }, 'Failed', reason, log],
      ['failed before it could write one', { status: 'failed', error: 'executable file not found in $PATH: srv' }, 'Failed', 'executable file not found in $PATH: srv', null],
      ['starting', { status: 'starting' }, 'Starting', null, null],
    ]
    for (const [what, extra, label, why, file] of cases) {
      const w = mountWith(McpServerDetails, { server: server('broken', 'external', extra) })
      expect(w.get('[data-testid="mcp-status"]').text(), what).toBe(label)
      const failure = w.find('[data-testid="mcp-failure-reason"]')
      expect(failure.exists() ? failure.text() : null, what).toBe(why)
      const hint = w.find('[data-testid="mcp-log-hint"]')
      expect(hint.exists() ? hint.text() : null, what).toEqual(file === null ? null : expect.stringContaining(file))
      w.unmount()
    }
  })
})

describe('the edit screen', () => {
  const stored = () =>
    server('s', 'external', { config: { name: 'Stored name', command: '/bin/old', args: ['a b'], envVariables: { A: '1', B: '2', KEY: '********' } } as never })

  async function mounted(fake: ReturnType<typeof installFakeBindings>) {
    const store = useMcpServersStore()
    await store.fetchServers()
    const w = mountWith(CustomServerSettings, { server: store.servers.s })
    await flushPromises()
    return { w, store, fake }
  }

  function answers(extra: Record<string, unknown> = {}) {
    return installFakeBindings({
      'App.GetMCPServersList': () => ({ s: stored() }),
      'App.IsMCPEnvironmentVariableSecret': (_id: unknown, name: unknown) => name === 'KEY',
      'App.UpdateMCPServerConfig': undefined,
      'App.UpdateMCPServerEnvironmentVariable': undefined,
      ...extra,
    })
  }

  it('editing only the command keeps the name and every variable, and leaves the secret where it is stored', async () => {
    const { w, fake } = await mounted(answers())
    expect((w.get('[data-testid="edit-args"]').element as HTMLInputElement).value).toBe('"a b"')
    expect((w.get('[data-testid="edit-save"]').element as HTMLButtonElement).disabled).toBe(true)
    await type(w.get('[data-testid="edit-command"]').element, '/bin/new')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(fake.callsOf('App.UpdateMCPServerConfig')).toEqual([['s', { name: 'Stored name', command: '/bin/new', args: ['a b'], envVariables: {} }]])
    expect(fake.callsOf('App.UpdateMCPServerEnvironmentVariable')).toEqual([
      ['s', 'A', '1', false],
      ['s', 'B', '2', false],
    ])
  })

  it('a cleared value removes the variable; a masked secret cannot turn plain unseen', async () => {
    const { w, fake } = await mounted(answers())
    const values = () => w.findAll('[data-testid="env-value"]')
    await type(values()[1].element, '')
    await w.findAll('[data-testid="env-secret"]')[2].setValue(false)
    expect(w.get('[data-testid="edit-problems"]').text()).toContain('Enter the value of KEY again')
    expect((w.get('[data-testid="edit-save"]').element as HTMLButtonElement).disabled).toBe(true)
    await type(values()[2].element, 'now-plain')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(fake.callsOf('App.UpdateMCPServerEnvironmentVariable')).toEqual([
      ['s', 'A', '1', false],
      ['s', 'KEY', 'now-plain', false],
      ['s', 'B', '', false],
    ])
  })
})

describe('the filesystem server\'s settings', () => {
  const fs = (dirs?: string) =>
    server('filesystem', 'built-in', { config: { name: 'Filesystem', command: '/x/filesystem', args: [], envVariables: dirs === undefined ? {} : { MCP_ALLOWED_DIRS: dirs } } as never })

  it('saves the folders joined by "," and restarts; a failed restart still says the folders were saved', async () => {
    const fake = installFakeBindings({
      'App.GetMCPServersList': () => ({ filesystem: fs('/a, /b,') }),
      'App.UpdateMCPServerEnvironmentVariable': undefined,
      'App.RestartMCPServer': fails('exec failed'),
    })
    const store = useMcpServersStore()
    await store.fetchServers()
    const w = mountWith(FilesystemSettings, { server: store.servers.filesystem })
    const paths = () => w.findAll('[data-testid="directory-path"]')
    expect(paths().map((p) => (p.element as HTMLInputElement).value)).toEqual(['/a', '/b'])
    await w.get('[data-testid="directory-add"]').trigger('click')
    await type(paths()[2].element, '/c d')
    await click(w.get('[data-testid="filesystem-save"]').element as HTMLElement)
    expect(fake.callsOf('App.UpdateMCPServerEnvironmentVariable')).toEqual([['filesystem', 'MCP_ALLOWED_DIRS', '/a,/b,/c d', false]])
    expect(fake.callsOf('App.RestartMCPServer')).toEqual([['filesystem']])
    expect(w.get('[data-testid="filesystem-message"]').text()).toBe(
      'Settings saved but server restart failed: exec failed. Please restart manually to apply changes.',
    )
  })

  it('removing every folder removes the variable', async () => {
    const fake = installFakeBindings({
      'App.GetMCPServersList': () => ({ filesystem: fs('/a') }),
      'App.UpdateMCPServerEnvironmentVariable': undefined,
      'App.RestartMCPServer': undefined,
    })
    const store = useMcpServersStore()
    await store.fetchServers()
    const w = mountWith(FilesystemSettings, { server: store.servers.filesystem })
    await w.get('[data-testid="directory-remove"]').trigger('click')
    await click(w.get('[data-testid="filesystem-save"]').element as HTMLElement)
    expect(fake.callsOf('App.UpdateMCPServerEnvironmentVariable')).toEqual([['filesystem', 'MCP_ALLOWED_DIRS', '', false]])
    expect(w.get('[data-testid="filesystem-message"]').text()).toBe('Settings saved and server restarted successfully!')
  })
})

describe('the mcpServers store', () => {
  it('re-reads the servers 500 ms after each agent event, without merging them', async () => {
    vi.useFakeTimers()
    const fake = installFakeBindings({ 'App.GetMCPServersList': {} })
    const store = useMcpServersStore()
    store.initializeEventListeners()
    for (const name of ['agent:mcp:enabled', 'agent:mcp:updated', 'agent:deleted']) eventBus.emit(name, {})
    vi.advanceTimersByTime(499)
    expect(fake.callsOf('App.GetMCPServersList')).toHaveLength(0)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(fake.callsOf('App.GetMCPServersList')).toHaveLength(3)
    store.cleanupEventListeners()
  })

  it('reads the servers again, without the spinner, when the back end says one changed', async () => {
    let answer: (v: unknown) => void = () => undefined
    const fake = installFakeBindings({
      'App.GetMCPServersList': () => new Promise((resolve) => (answer = resolve)),
    })
    const store = useMcpServersStore()
    store.initializeEventListeners()
    eventBus.emit('mcp:server:changed', { server_id: 'fs' })
    eventBus.emit('mcp:server:changed', { server_id: 'fs' })
    eventBus.emit('mcp:server:changed', { server_id: 'fs' })
    await flushPromises()
    expect(store.isLoading).toBe(false)
    expect(fake.callsOf('App.GetMCPServersList')).toHaveLength(1)
    answer({ fs: server('fs', 'built-in', { status: 'starting' }) })
    await flushPromises()
    // The events that came meanwhile are served by one more read.
    expect(fake.callsOf('App.GetMCPServersList')).toHaveLength(2)
    answer({ fs: server('fs', 'built-in') })
    await flushPromises()
    expect(store.servers.fs.status).toBe('running')
    store.cleanupEventListeners()
  })
})
