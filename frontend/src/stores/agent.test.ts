import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAgentStore } from './agent'
import { eventBus, resetBackendForTests } from '../bindings'
import { fails, installFakeBindings } from '../test/fakeBindings'
import { mergeVariables, paging, runValues, templateError, type DeclaredVariable } from '../lib/agentScreens'

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackendForTests()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

const agent = { id: 'a1', name: 'Poet', variables: [] }

// A run whose bound call stays open until the test ends it, as a real run does while it streams.
function openRun(extra: Record<string, unknown> = {}) {
  let finish!: (v?: unknown) => void
  let refuse!: (e: unknown) => void
  const fake = installFakeBindings({
    'AgentsService.GenerateUniqueExecutionID': 'exec-1',
    'AgentsService.ExecuteAgent': () => new Promise((ok, no) => ((finish = ok), (refuse = no))),
    'AgentsService.ListAgentExecutions': [],
    ...extra,
  })
  const store = useAgentStore()
  store.agents = [agent as never]
  const done = store.executeAgent('a1', { n: '3', on: 'true' })
  return { store, fake, done, finish: (v?: unknown) => finish(v), refuse: (e: unknown) => refuse(e) }
}

const emit = (record: unknown) => eventBus.emit('exec-1stream', record)
const flush = () => new Promise((ok) => setTimeout(ok, 0))

describe('agent store: a live run', () => {
  it('builds the answer from its records, keeps the last usage and stays live until "end"', async () => {
    const { store, fake, done, finish } = openRun()
    await flush()
    expect(fake.callsOf('AgentsService.ExecuteAgent')).toEqual([['exec-1', 'a1', { n: '3', on: 'true' }, '']])
    emit({ type: 'start' })
    emit({ type: 'chunk', content: 'Let me ' })
    emit({ type: 'chunk', content: 'look.' })
    emit({ type: 'tool_call', tool_call: { id: 't1', name: 'srv_find', input: { q: 'x' } }, tool_usage: { tool_id: 't1', input_tokens: 4, output_tokens: 2 } })
    emit({ type: 'tool_result', tool_result: { tool_use_id: 't1', content: '{"a":1}', is_error: true } })
    emit({ type: 'complete', model: 'm', token_usage: { input_tokens: 10, output_tokens: 5 } })
    emit({ type: 'chunk', content: 'Found it.' })
    emit({ type: 'complete', model: 'm', token_usage: { input_tokens: 30, output_tokens: 8 } })
    const run = store.currentExecution!
    expect(run.response.content).toEqual([
      { type: 'text', text: 'Let me look.' },
      { type: 'tool_use', id: 't1', name: 'srv_find', input: { q: 'x' } },
      { type: 'tool_result', tool_use_id: 't1', content: '{"a":1}', is_error: true },
      { type: 'text', text: 'Found it.' },
    ])
    expect(run.response.usage).toEqual({ input_tokens: 30, output_tokens: 8 })
    expect(run.response.tool_usage).toHaveLength(1)
    expect(store.isExecuting).toBe(true)

    emit({ type: 'end' })
    expect(store.isExecuting).toBe(false)
    expect(store.streamUnsubscribe).toBeNull()
    await flush()
    expect(fake.callsOf('AgentsService.ListAgentExecutions')).toEqual([['a1']])
    // Records after the end go nowhere.
    emit({ type: 'chunk', content: 'late' })
    expect(run.response.content).toHaveLength(4)
    finish()
    await done
  })

  it('shows a streamed error as text and ends without reloading the saved runs', async () => {
    const { store, fake, done, refuse } = openRun()
    await flush()
    emit({ type: 'chunk', content: 'Half' })
    emit({ type: 'error', content: '' })
    expect(store.currentExecution!.response.content).toEqual([
      { type: 'text', text: 'Half' },
      { type: 'text', text: 'Error: An unknown error occurred' },
    ])
    expect(store.isExecuting).toBe(false)
    expect(fake.callsOf('AgentsService.ListAgentExecutions')).toEqual([])
    refuse('model went away')
    await expect(done).rejects.toThrow('model went away')
    expect(store.currentExecution).not.toBeNull()
  })

  it('a refused call leaves no empty result and says why; an unknown agent is refused at once', async () => {
    const { store, done, refuse } = openRun()
    await flush()
    refuse('variable n must be a number, got "x"')
    await expect(done).rejects.toThrow('variable n must be a number, got "x"')
    expect(store.currentExecution).toBeNull()
    expect(store.isExecuting).toBe(false)
    expect(store.streamUnsubscribe).toBeNull()

    await expect(store.executeAgent('ghost', {})).rejects.toThrow('Agent not found')
    const silent = openRun({ 'AgentsService.ExecuteAgent': fails('') })
    await expect(silent.done).rejects.toThrow('Failed to execute agent')
  })

  it('changes replace the listed agent, deletion drops it with its runs', async () => {
    installFakeBindings({
      'AgentsService.UpdateAgentNameAndDescription': { ...agent, name: 'Bard', updated_at: '2026-12-15T10:00:00Z' },
      'AgentsService.DeleteAgent': null,
    })
    const store = useAgentStore()
    store.agents = [{ ...agent } as never, { id: 'a2', name: 'Other' } as never]
    store.executions = { a1: [{ id: 'e' } as never] }
    await store.updateAgentNameAndDescription('a1', 'Bard', '')
    expect(store.getAgentById('a1')?.name).toBe('Bard')
    await store.deleteAgent('a1')
    expect(store.agents.map((a) => a.id)).toEqual(['a2'])
    expect(store.executions).toEqual({})
  })
})

describe('agent screen rules', () => {
  const v = (name: string, extra: Partial<DeclaredVariable> = {}): DeclaredVariable => ({
    name,
    description: '',
    default_value: '',
    required: true,
    type: 'string',
    ...extra,
  })

  it('declares found names once, keeps what the user set and drops names no longer found', () => {
    const found = [
      { name: 'name', description: '', required: true, type: 'string' },
      { name: 'urgent', description: '', required: true, type: 'string' },
      { name: 'name', description: '', required: true, type: 'string' },
    ]
    expect(mergeVariables(found, [])).toEqual([v('name'), v('urgent')])
    const declared = [v('urgent', { description: 'Hurry?', required: false, type: 'boolean', default_value: 'false' }), v('gone'), { name: 'name', type: '' }]
    expect(mergeVariables(found, declared)).toEqual([
      v('name', { required: false }),
      v('urgent', { description: 'Hurry?', required: false, type: 'boolean', default_value: 'false' }),
    ])
  })

  it('turns form values into the texts a run gets, or says what is missing', () => {
    const vars = [v('count', { type: 'number' }), v('on', { type: 'boolean' }), v('topic', { description: 'Topic' })]
    expect(runValues(vars, { count: 3, on: true, topic: 'tea' })).toEqual({ values: { count: '3', on: 'true', topic: 'tea' } })
    expect(runValues(vars, { count: 3, on: false, topic: '  ' })).toEqual({ error: 'Please provide a value for Topic' })
    expect(runValues(vars, { count: '', on: false, topic: 'x' })).toEqual({ error: 'Please provide a value for count' })
    expect(runValues(vars, { count: '', on: false, topic: 'x' }, new Set(['count']))).toEqual({ error: 'Please enter a number for count' })
    expect(runValues([v('n', { type: 'number', required: false })], { n: 'abc' })).toEqual({ error: 'Please enter a number for n' })
  })

  it('pages the saved runs', () => {
    expect(paging(12, 5, 1)).toEqual({ page: 1, pages: 3, start: 0, end: 5 })
    expect(paging(12, 5, 3)).toEqual({ page: 3, pages: 3, start: 10, end: 12 })
    expect(paging(12, 20, 1).pages).toBe(1)
    expect(paging(6, 5, 3)).toEqual({ page: 2, pages: 2, start: 5, end: 6 })
    expect(paging(0, 5, 1)).toEqual({ page: 1, pages: 1, start: 0, end: 0 })
  })

  it('finds the place of a template error', () => {
    expect(templateError("Parse error on line 2, column 7: expected '}}', got the end of the template")).toEqual({
      message: "expected '}}', got the end of the template",
      line: 2,
      column: 7,
    })
    expect(templateError('something else')).toEqual({ message: 'something else' })
  })
})
