import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import ProjectPage from '../../screens/ProjectPage.vue'
import ProjectHeader from './ProjectHeader.vue'
import ProjectChats from './ProjectChats.vue'
import ApiSettingsSection from './ApiSettingsSection.vue'
import DangerZoneSection from './DangerZoneSection.vue'
import GenericMCPToolsSection from './GenericMCPToolsSection.vue'
import { resetBackendForTests } from '../../bindings'
import { useTabsStore } from '../../stores/tabs'
import { useProjectStore } from '../../stores/project'
import { ChatTab, ProjectTab } from '../../tabs'
import { $, type, useComponentTests } from '../../test/componentTests'
import { fails, installFakeBindings } from '../../test/fakeBindings'

const { mountWith, unmountLast } = useComponentTests()

const stored = { id: 'p1', name: 'Alpha', description: 'About alpha', created_at: '2026-12-01T10:00:00Z', updated_at: '2026-12-01T10:00:00Z' }

function projectTab(project: Record<string, unknown> = { id: 'p1', name: 'Alpha', description: 'About alpha' }): ProjectTab {
  const tabs = useTabsStore()
  tabs.addExistingProjectTab(project as never)
  return tabs.currentTab as ProjectTab
}


describe('creating a project', () => {
  it('sends nothing while a field is refused, then turns the tab into the new project', async () => {
    const fake = installFakeBindings({ 'ProjectsService.CreateProject': stored, 'ProjectsService.ListMemories': [], 'ProjectsService.ListInstructions': [] })
    const tabs = useTabsStore()
    tabs.addProjectTab()
    const creating = tabs.currentTab!
    expect(creating.title).toBe('New Project')
    const w = mountWith(ProjectPage, { tabId: creating.id })
    await type(w.get('[data-testid="project-name-input"]').element as HTMLInputElement, 'ab')
    await w.get('form').trigger('submit')
    expect(w.get('[data-role="name-error"]').text()).toBe('Project name must be at least 3 characters')
    expect(w.get('[data-role="description-error"]').text()).toBe('Project description is required')
    expect(fake.calls).toEqual([])

    await type(w.get('[data-testid="project-name-input"]').element as HTMLInputElement, ' Alpha ')
    await type(w.get('[data-testid="project-description-input"]').element as HTMLTextAreaElement, 'About alpha')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(fake.callsOf('ProjectsService.CreateProject')).toEqual([[' Alpha ', 'About alpha']])
    expect(tabs.tabs).toHaveLength(1)
    const created = tabs.currentTab as ProjectTab
    expect(created).not.toBe(creating)
    expect(created.isCreatingNew).toBe(false)
    expect(created.project.id).toBe('p1')
    expect(useProjectStore().projects.map((p) => p.id)).toEqual(['p1'])
  })

  it('keeps the form when creating fails, and "Cancel" leaves nothing of the draft behind', async () => {
    installFakeBindings({ 'ProjectsService.CreateProject': fails('exists') })
    const tabs = useTabsStore()
    tabs.addProjectTab()
    const tab = tabs.currentTab as ProjectTab
    const w = mountWith(ProjectPage, { tabId: tab.id })
    await type(w.get('[data-testid="project-name-input"]').element as HTMLInputElement, 'Alpha')
    await type(w.get('[data-testid="project-description-input"]').element as HTMLTextAreaElement, 'd')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(tabs.currentTab).toBe(tab)
    expect(w.find('[data-testid="create-project"]').exists()).toBe(true)
    expect(w.get('[data-testid="create-project-submit"]').text()).toBe('Create Project')

    const fresh = new ProjectTab(true)
    tabs.append(fresh)
    unmountLast()
    const v = mountWith(ProjectPage, { tabId: fresh.id })
    await type(v.get('[data-testid="project-name-input"]').element as HTMLInputElement, 'Draft')
    await type(v.get('[data-testid="project-description-input"]').element as HTMLTextAreaElement, 'never saved')
    // The form edits a draft: the tab's record is the saved project only.
    expect([fresh.project.name, fresh.project.description, fresh.title]).toEqual(['', '', 'New Project'])
    await v.findAll('button').find((b) => b.text() === 'Cancel')!.trigger('click')
    expect(tabs.tabs).not.toContain(fresh)
    expect(tabs.tabs.map((t) => t.id)).toEqual([tab.id])
  })
})

describe('project header', () => {
  it('clamps a long description, and saves edited details into the tab only on success', async () => {
    let update: () => unknown = fails('locked')
    const fake = installFakeBindings({ 'ProjectsService.UpdateProject': () => update() })
    const tab = projectTab({ id: 'p1', name: 'Alpha', description: 'd'.repeat(151) })
    const w = mountWith(ProjectHeader, { tab })
    expect(w.get('[data-role="project-description"]').classes()).toContain('line-clamp-2')
    await w.get('[data-role="project-description"]').trigger('click')
    expect(w.get('[data-role="project-description"]').classes()).not.toContain('line-clamp-2')
    expect(w.text()).toContain('Show less')

    await w.get('[title="Edit project details"]').trigger('click')
    expect($<HTMLInputElement>('[data-testid="edit-project-name"]')!.value).toBe('Alpha')
    await type($('[data-testid="edit-project-name"]'), 'Beta')
    $('[data-testid="edit-project-dialog"] form')!.dispatchEvent(new Event('submit'))
    await flushPromises()
    expect($('[data-testid="edit-project-dialog"]')).not.toBeNull()
    expect(tab.project.name).toBe('Alpha')

    update = () => ({ ...stored, name: 'Beta' })
    $('[data-testid="edit-project-dialog"] form')!.dispatchEvent(new Event('submit'))
    await flushPromises()
    expect(fake.callsOf('ProjectsService.UpdateProject').at(-1)).toEqual(['p1', { name: 'Beta', description: 'd'.repeat(151) }])
    expect($('[data-testid="edit-project-dialog"]')).toBeNull()
    expect(tab.title).toBe('Beta')
  })
})

describe('project conversations', () => {
  it('replaces the project tab by a chat tab of the project and hands it the message 200 ms later', async () => {
    vi.useFakeTimers()
    installFakeBindings({ 'App.GetModels': [], 'ConversationsService.LoadMRU': [] })
    const tab = projectTab()
    const send = vi.spyOn(ChatTab.prototype, 'sendUserMessage').mockResolvedValue(undefined as never)
    const w = mountWith(ProjectChats, { tab })
    w.findComponent({ name: 'ChatInput' }).vm.$emit('submit', { message: 'hi', model: 'm', attachments: ['/f'] })
    const tabs = useTabsStore()
    const chat = tabs.currentTab as ChatTab
    expect(chat).toBeInstanceOf(ChatTab)
    expect(chat.projectID).toBe('p1')
    expect(tabs.tabs).toHaveLength(1)
    vi.advanceTimersByTime(199)
    expect(send).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(send).toHaveBeenCalledWith('hi', 'm', ['/f'])
  })
})

describe('project settings', () => {
  const models = [
    { id: 'b', display_name: 'Bee', provider: 'ollama', type: 'model' },
    { id: 'claude-3-5-sonnet-20240620', display_name: 'Sonnet', provider: 'claude', type: 'model' },
  ]

  it('preselects a model without storing it until "Update"', async () => {
    const fake = installFakeBindings({ 'App.GetModels': models, 'ProjectsService.GetProjectDefaultModel': '', 'ProjectsService.SetProjectDefaultModel': undefined })
    const w = mountWith(ApiSettingsSection, { tab: projectTab() })
    await flushPromises()
    const select = w.get('[data-testid="project-model-select"]').element as HTMLSelectElement
    expect(select.value).toBe('claude-3-5-sonnet-20240620')
    expect(w.findAll('optgroup').map((g) => g.attributes('label'))).toEqual(['Claude', 'Ollama'])
    expect(fake.callsOf('ProjectsService.SetProjectDefaultModel')).toEqual([])
    await w.get('[data-testid="project-model-update"]').trigger('click')
    await flushPromises()
    expect(fake.callsOf('ProjectsService.SetProjectDefaultModel')).toEqual([['p1', 'claude-3-5-sonnet-20240620']])
  })

  it('shows the stored default, and the two failure lines', async () => {
    installFakeBindings({ 'App.GetModels': models, 'ProjectsService.GetProjectDefaultModel': 'b', 'ProjectsService.SetProjectDefaultModel': fails('no') })
    const w = mountWith(ApiSettingsSection, { tab: projectTab() })
    await flushPromises()
    expect((w.get('[data-testid="project-model-select"]').element as HTMLSelectElement).value).toBe('b')
    await w.get('[data-testid="project-model-update"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-role="error"]').text()).toBe('Failed to save model selection. Please try again.')

    installFakeBindings({ 'App.GetModels': fails('no key') })
    resetBackendForTests()
    const v = mountWith(ApiSettingsSection, { tab: projectTab() })
    await flushPromises()
    expect(v.get('[data-role="error"]').text()).toBe('Failed to load available models. Please check your API settings.')
  })

  it('offers no deletion for "default"; a confirmed deletion closes the tab, a failed one closes the confirmation', async () => {
    let remove: () => unknown = fails('busy')
    installFakeBindings({ 'ProjectsService.DeleteProject': () => remove() })
    const def = mountWith(DangerZoneSection, { tab: projectTab({ id: 'default', name: 'default', description: '' }) })
    expect(def.find('button').exists()).toBe(false)

    const tab = projectTab()
    const w = mountWith(DangerZoneSection, { tab })
    const button = (text: string) => w.findAll('button').find((b) => b.text() === text)!
    await button('Delete Project').trigger('click')
    expect(w.text()).toContain('Are you sure you want to delete this project? This action cannot be undone.')
    await button('Confirm Delete').trigger('click')
    await flushPromises()
    expect(tab.showDeleteConfirm).toBe(false)
    expect(useTabsStore().tabs).toContain(tab)

    remove = () => undefined
    await button('Delete Project').trigger('click')
    await button('Confirm Delete').trigger('click')
    await flushPromises()
    expect(useTabsStore().tabs.map((t) => t.id)).not.toContain(tab.id)
  })
})

describe('tool selection', () => {
  const servers = {
    fs: { tools: [{ name: 'read', description: 'Read a file' }, { name: 'write', description: 'Write a file' }] },
    web: { tools: [{ name: 'get', description: 'Fetch' }] },
  }

  it('marks the selected tools, saves each change, and keeps every mark when "all tools" is turned off', async () => {
    const fake = installFakeBindings({
      'App.GetMCPServersList': servers,
      'ProjectsService.GetProjectMCPToolSelection': { enable_all_tools: false, selected_tools: ['fs.read'] },
      'ProjectsService.UpdateProjectMCPToolSelection': undefined,
    })
    const w = mountWith(GenericMCPToolsSection, { entityType: 'project', entityId: 'p1' })
    await flushPromises()
    expect(w.text()).toContain('Select which MCP tools are enabled for this project. A new project has none until you choose them here or enable all.')
    const group = (name: string) => w.get(`[data-group="${name}"]`)
    expect(group('fs').get('[data-role="count"]').text()).toBe('1 / 2 tools selected')
    expect(group('fs').find('[data-role="tool-box"]').exists()).toBe(false)
    await group('fs').get('button').trigger('click')
    await group('fs').get('[data-tool="fs.write"]').setValue(true)
    await flushPromises()
    expect((group('fs').get('[data-role="group-box"]').element as HTMLInputElement).checked).toBe(true)
    const saves = () => fake.callsOf('ProjectsService.UpdateProjectMCPToolSelection').map(([s]) => s)
    expect(saves().at(-1)).toEqual({ project_id: 'p1', enable_all_tools: false, selected_tools: ['fs.read', 'fs.write'] })

    await w.get('[data-testid="enable-all-tools"]').setValue(true)
    await flushPromises()
    expect(w.find('[data-group="fs"]').exists()).toBe(false)
    expect(saves().at(-1)).toEqual({ project_id: 'p1', enable_all_tools: true, selected_tools: ['fs.read', 'fs.write', 'web.get'] })
    await w.get('[data-testid="enable-all-tools"]').setValue(false)
    await flushPromises()
    expect(saves().at(-1)).toEqual({ project_id: 'p1', enable_all_tools: false, selected_tools: ['fs.read', 'fs.write', 'web.get'] })

    await w.findAll('button').find((b) => b.text() === 'Disable all tools')!.trigger('click')
    await flushPromises()
    expect(saves().at(-1)).toEqual({ project_id: 'p1', enable_all_tools: false, selected_tools: [] })
    expect(group('web').get('[data-role="count"]').text()).toBe('0 / 1 tools selected')
  })

  it('leaves everything unmarked when loading fails, and saves an agent through the agent operation', async () => {
    const fake = installFakeBindings({
      'App.GetMCPServersList': servers,
      'AgentsService.GetAgentMCPToolSelection': fails('no agent'),
      'AgentsService.UpdateAgentMCPToolSelection': undefined,
    })
    const w = mountWith(GenericMCPToolsSection, { entityType: 'agent', entityId: 'a1' })
    await flushPromises()
    expect((w.get('[data-testid="enable-all-tools"]').element as HTMLInputElement).checked).toBe(false)
    expect(w.get('[data-group="fs"] [data-role="count"]').text()).toBe('0 / 2 tools selected')
    await w.get('[data-group="web"] [data-role="group-box"]').setValue(true)
    await flushPromises()
    expect(fake.callsOf('AgentsService.UpdateAgentMCPToolSelection')).toEqual([[{ agent_id: 'a1', enable_all_tools: false, selected_tools: ['web.get'] }]])
  })
})
