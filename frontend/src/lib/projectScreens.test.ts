import { describe, expect, it } from 'vitest'
import { groupModels, groupTools, preselectModel, validateProjectForm } from './projectScreens'
import type { PageModel } from '../bindings'

const model = (id: string, provider: string, name = id) => ({ id, name, provider, type: 'model', createdAt: new Date(0) }) as PageModel

describe('project form checks', () => {
  it.each([
    ['ab', 'd', { name: 'Project name must be at least 3 characters' }],
    ['   ', 'd', { name: 'Project name is required' }],
    [' ab', ' ', { description: 'Project description is required' }],
    ['abc', 'd', {}],
  ])('name %j, description %j', (name, description, errors) => {
    expect(validateProjectForm(name, description)).toEqual(errors)
  })
})

describe('model choice', () => {
  it('prefers the newer Sonnet, then the older one, then the first model', () => {
    const a = model('a', 'ollama')
    expect(preselectModel([a, model('claude-3-5-sonnet-20240620', 'claude'), model('claude-3-5-sonnet-20241022', 'claude')])).toBe('claude-3-5-sonnet-20241022')
    expect(preselectModel([a, model('claude-3-5-sonnet-20240620', 'claude')])).toBe('claude-3-5-sonnet-20240620')
    expect(preselectModel([a])).toBe('a')
    expect(preselectModel([])).toBe('')
  })

  it('groups by provider with a capital, "Unknown" without one, both levels sorted', () => {
    const groups = groupModels([model('z', 'openai', 'Zeta'), model('b', 'claude', 'Beta'), model('x', '', 'X'), model('a', 'openai', 'Alpha')])
    expect(groups.map((g) => [g.label, g.models.map((m) => m.name)])).toEqual([
      ['Claude', ['Beta']],
      ['Openai', ['Alpha', 'Zeta']],
      ['Unknown', ['X']],
    ])
  })
})

describe('tool groups', () => {
  it('groups by the text before the first "."; a name without one is in "Default"', () => {
    const tool = (name: string) => ({ name, description: '', inputSchema: {} })
    expect(groupTools([tool('fs.read'), tool('plain'), tool('fs.a.b'), tool('web.get')]).map((g) => [g.name, g.tools.map((t) => t.name)])).toEqual([
      ['fs', ['fs.read', 'fs.a.b']],
      ['Default', ['plain']],
      ['web', ['web.get']],
    ])
  })
})
