import { readFileSync } from 'node:fs'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createEventBus, createLocalEventBus } from './eventBus'
import { getBackend, resetBackendForTests } from './index'
import { DesktopBackend } from './desktopBackend'
import { VirtualBackend } from './virtualBackend'
import { boundMethodNames } from './boundMethods'
import { callBound } from './call'
import { agent, convo, corpus } from './models'
import { installFakeBindings } from '../test/fakeBindings'

afterEach(() => {
  resetBackendForTests()
  delete (globalThis as { tolvarRuntime?: unknown }).tolvarRuntime
  vi.restoreAllMocks()
})

describe('eventBus', () => {
  it('off removes the listeners of every subscriber of that name; a remover removes only its own', () => {
    const bus = createLocalEventBus()
    const got: string[] = []
    const removeA = bus.on('x', (v) => got.push(`a:${v}`))
    bus.on('x', (v) => got.push(`b:${v}`))
    bus.on('y', (v) => got.push(`y:${v}`))
    bus.emit('x', 1)
    removeA()
    bus.emit('x', 2)
    bus.off('x')
    bus.emit('x', 3)
    bus.emit('y', 4)
    expect(got).toEqual(['a:1', 'b:1', 'b:2', 'y:4'])
  })

  it('a failing listener does not keep the value from the others', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const bus = createLocalEventBus()
    const got: unknown[] = []
    bus.on('x', () => {
      throw new Error('bad')
    })
    bus.on('x', (v) => got.push(v))
    bus.emit('x', { a: 1 })
    expect(got).toEqual([{ a: 1 }])
  })

  it('maps onto the shell runtime when it is there at creation', () => {
    const runtime = { on: vi.fn(() => () => {}), off: vi.fn(), emit: vi.fn(), openURL: vi.fn(), clipboardText: vi.fn() }
    ;(globalThis as { tolvarRuntime?: unknown }).tolvarRuntime = runtime
    const bus = createEventBus()
    const fn = () => {}
    bus.on('menu:show-about', fn)
    bus.emit('conversation:created', { id: 'c' })
    bus.off('menu:show-about')
    expect(runtime.on).toHaveBeenCalledWith('menu:show-about', fn)
    expect(runtime.emit).toHaveBeenCalledWith('conversation:created', { id: 'c' })
    expect(runtime.off).toHaveBeenCalledWith('menu:show-about')
  })
})

describe('getBackend', () => {
  it('without the shell, two calls give the same demo back end', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const a = getBackend()
    expect(a).toBeInstanceOf(VirtualBackend)
    expect(getBackend()).toBe(a)
  })

  it('with the shell, the adapter, once per page', () => {
    const fake = installFakeBindings({})
    try {
      const a = getBackend()
      expect(a).toBeInstanceOf(DesktopBackend)
      expect(getBackend()).toBe(a)
    } finally {
      fake.uninstall()
    }
  })

  it('a missing bound method rejects with a plain text', async () => {
    ;(globalThis as { tolvarBindings?: unknown }).tolvarBindings = { cmd: {} }
    try {
      await expect(callBound('App', 'GetVersion')).rejects.toBe('bound method cmd.App.GetVersion is not available')
    } finally {
      delete (globalThis as { tolvarBindings?: unknown }).tolvarBindings
    }
  })
})

describe('record classes', () => {
  it('build from JSON text, convert nested records and leave absent values alone', () => {
    const a = agent.Agent.createFrom(
      '{"id":"a","name":"n","variables":[{"name":"v","required":true}],"mcp_tool_settings":null,"created_at":"2025-01-01T00:00:00Z"}',
    )
    expect(a.variables[0]).toBeInstanceOf(agent.AgentVariable)
    expect(a.variables[0].required).toBe(true)
    expect(a.mcp_tool_settings).toBeNull()
    expect(a.created_at).toBe('2025-01-01T00:00:00Z')
    expect(Object.keys(a).slice(0, 4)).toEqual(['id', 'name', 'description', 'model'])
  })

  it('travel as their fields only', () => {
    const c = corpus.UpdateCorpusData.createFrom({ name: 'n', description: 'd', documents: { folders: [{ path: '/x', recursive: true }], files: [], urls: [] } })
    expect(c.documents.folders[0]).toBeInstanceOf(corpus.FolderEntry)
    expect(JSON.parse(JSON.stringify(c))).toEqual({
      name: 'n',
      description: 'd',
      documents: { folders: [{ path: '/x', recursive: true }], files: [], urls: [] },
    })
    const m = convo.Message.createFrom({ role: 'user', content: { content: [] } })
    expect(m.content).toBeInstanceOf(Object)
  })
})

describe('bound method list', () => {
  it('names every wrapper once, by its full name', () => {
    expect(new Set(boundMethodNames).size).toBe(boundMethodNames.length)
    for (const name of boundMethodNames) expect(name).toMatch(/^cmd\.(App|ProjectsService|ConversationsService|CorpusService|AgentsService)\.[A-Z]\w+$/)
    expect(boundMethodNames).toContain('cmd.App.GetVersion')
  })

  // The back end writes its registry to a file; the page may call only what it binds.
  const registryFile = process.env.TOLVAR_BOUND_METHODS_JSON
  it.skipIf(!registryFile)('every wrapper has a bound method in the back end registry', () => {
    const data: unknown = JSON.parse(readFileSync(registryFile!, 'utf8'))
    const names = new Set<string>()
    const add = (service: string, method: string) => names.add(`cmd.${service}.${method}`)
    if (Array.isArray(data)) {
      for (const entry of data as string[]) {
        const parts = entry.split('.')
        if (parts.length === 3) names.add(entry)
        else if (parts.length === 2) add(parts[0], parts[1])
      }
    } else {
      for (const [service, methods] of Object.entries(data as Record<string, string[]>)) {
        for (const method of methods) add(service.replace(/^cmd\./, ''), method)
      }
    }
    expect(boundMethodNames.filter((n) => !names.has(n))).toEqual([])
  })
})

describe('VirtualBackend', () => {
  it('streams a canned answer record by record and ends with the end record', async () => {
    const bus = (await import('./eventBus')).eventBus
    const b = new VirtualBackend({ delayMs: 0 })
    const id = await b.CreateUniqueConversationID()
    const records: { type: string; content?: string }[] = []
    const off = bus.on(`${id}stream`, (r) => records.push(r as { type: string }))
    const result = await b.StreamingConversationWithOptions(id, { message: 'Hello there', file_paths: [], model_name: '' }, '')
    off()
    const types = records.map((r) => r.type)
    expect(types[0]).toBe('title_update')
    expect(types.slice(1, 2)).toEqual(['start'])
    expect(types.slice(-2)).toEqual(['complete', 'end'])
    expect(records.at(-1)?.content).toBe('This conversation ended')
    expect(result.stop_reason).toBe('end_turn')
    const conv = await b.LoadConversation(id, '')
    expect(conv.title).toBe('Hello there')
    expect(conv.message_history[1].content.content[0]).toMatchObject({ type: 'text' })
    expect((await b.LoadMRU('default')).map((e) => e.ID)).toEqual([id])
  })

  it('keeps created projects in local storage and rejects unknown ones with a plain text', async () => {
    localStorage.clear()
    const b = new VirtualBackend({ delayMs: 0 })
    const p = await b.CreateProject({ name: 'Mine', description: '' })
    expect((await new VirtualBackend({ delayMs: 0 }).ListProjects()).map((x) => x.name)).toContain('Mine')
    expect((await b.GetProject(p.id)).name).toBe('Mine')
    await expect(b.GetProject('nope')).rejects.toBe('project not found')
  })

  it('answers every bound operation the page uses', () => {
    const b = new VirtualBackend({ delayMs: 0 }) as unknown as Record<string, unknown>
    const missing = boundMethodNames
      .map((n) => n.split('.')[2])
      .filter((m) => !['LoadProject', 'GetMCPServersList', 'ExecuteAgent'].includes(m))
      .filter((m) => typeof b[m] !== 'function')
    expect(missing).toEqual([])
  })
})
