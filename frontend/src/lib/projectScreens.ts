// Rules of the project screens that need no component: form checks, model and tool groups.
import type { PageModel, PageTool } from '../bindings'

export interface ProjectFormErrors {
  name?: string
  description?: string
}

export function validateProjectForm(name: string, description: string): ProjectFormErrors {
  const errors: ProjectFormErrors = {}
  if (name.trim() === '') errors.name = 'Project name is required'
  else if (name.length < 3) errors.name = 'Project name must be at least 3 characters'
  if (description.trim() === '') errors.description = 'Project description is required'
  return errors
}

const preferredModels = ['claude-3-5-sonnet-20241022', 'claude-3-5-sonnet-20240620']

// The model chosen before the project's own default is known.
export function preselectModel(models: PageModel[]): string {
  for (const id of preferredModels) if (models.some((m) => m.id === id)) return id
  return models[0]?.id ?? ''
}

export interface ModelGroup {
  label: string
  models: PageModel[]
}

function providerLabel(provider: string | undefined): string {
  return provider ? provider.charAt(0).toUpperCase() + provider.slice(1) : 'Unknown'
}

export function groupModels(models: PageModel[]): ModelGroup[] {
  const groups = new Map<string, PageModel[]>()
  for (const m of models) {
    const label = providerLabel(m.provider)
    groups.set(label, [...(groups.get(label) ?? []), m])
  }
  return [...groups.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([label, list]) => ({ label, models: [...list].sort((a, b) => (a.name || a.id).localeCompare(b.name || b.id)) }))
}

export interface ToolGroup {
  name: string
  tools: PageTool[]
}

// Tools are named by their server id, "." and the tool name.
export function toolGroupName(toolName: string): string {
  const dot = toolName.indexOf('.')
  return dot < 0 ? 'Default' : toolName.slice(0, dot)
}

export function groupTools(tools: PageTool[]): ToolGroup[] {
  const groups = new Map<string, PageTool[]>()
  for (const tool of tools) {
    const name = toolGroupName(tool.name)
    groups.set(name, [...(groups.get(name) ?? []), tool])
  }
  return [...groups.entries()].map(([name, list]) => ({ name, tools: list }))
}
