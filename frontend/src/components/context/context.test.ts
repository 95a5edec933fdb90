import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import MemorySection from './MemorySection.vue'
import InstructionSection from './InstructionSection.vue'
import MarkdownEditorModal from './MarkdownEditorModal.vue'
import ContextFolderManager from './ContextFolderManager.vue'
import TokenEstimate from './TokenEstimate.vue'
import { renderMarkdown } from '../../lib/markdown'
import { $, button, click, type, useComponentTests } from '../../test/componentTests'
import { fails, installFakeBindings } from '../../test/fakeBindings'
import { untilSettled } from '../../test/limits'

const { mountWith } = useComponentTests()
const $$ = (sel: string) => [...document.body.querySelectorAll<HTMLElement>(sel)]

describe('memories and instructions', () => {
  it('adds a memory through the editor; a refused save shows the line and keeps the editor open', async () => {
    let add: () => unknown = fails('disk full')
    const fake = installFakeBindings({
      'ProjectsService.ListMemories': [{ id: 'm1', content: `# Note\n${'x'.repeat(100)}` }],
      'ProjectsService.AddMemory': () => add(),
    })
    const w = mountWith(MemorySection, { contextType: 'project', contextId: 'p1' })
    await flushPromises()
    expect(w.get('[data-role="summary"]').text()).toBe(`Note ${'x'.repeat(75)}...`)

    await click(button('Add Memory'))
    expect($('[role="dialog"]')?.getAttribute('aria-label')).toBe('Add Memory')
    await type($('[data-testid="editor-textarea"]'), '  remember me  ')
    await click($('[data-testid="editor-save"]'))
    expect(w.get('[data-role="error"]').text()).toBe('Failed to save memory')
    expect($('[data-testid="markdown-editor"]')).not.toBeNull()
    expect(w.findAll('[data-testid="memory-item"]')).toHaveLength(1)

    add = () => 'm2'
    await click($('[data-testid="editor-save"]'))
    expect(fake.callsOf('ProjectsService.AddMemory').at(-1)).toEqual(['p1', 'remember me'])
    expect($('[data-testid="markdown-editor"]')).toBeNull()
    expect(w.find('[data-role="error"]').exists()).toBe(false)
    expect(w.findAll('[data-role="summary"]').map((s) => s.text())).toContain('remember me')
  })

  it('edits and deletes an agent instruction through the agent operations and reloads the list', async () => {
    let list = [{ id: 'i1', content: 'old' }]
    const fake = installFakeBindings({
      'AgentsService.ListAgentInstructions': () => list,
      'AgentsService.UpdateAgentInstruction': (_a: unknown, _i: unknown, c: unknown) => {
        list = [{ id: 'i1', content: String(c) }]
      },
      'AgentsService.DeleteAgentInstruction': () => {
        list = []
      },
    })
    const w = mountWith(InstructionSection, { contextType: 'agent', contextId: 'a1' })
    await flushPromises()
    await w.get('[title="Edit instruction"]').trigger('click')
    await flushPromises()
    expect($('[role="dialog"]')?.getAttribute('aria-label')).toBe('Edit Instruction')
    expect(($('[data-testid="editor-textarea"]') as HTMLTextAreaElement).value).toBe('old')
    expect($('[data-testid="editor-save"]')?.textContent?.trim()).toBe('Update')
    await type($('[data-testid="editor-textarea"]'), 'new')
    await click($('[data-testid="editor-save"]'))
    expect(fake.callsOf('AgentsService.UpdateAgentInstruction')).toEqual([['a1', 'i1', 'new']])
    expect(w.get('[data-role="summary"]').text()).toBe('new')

    await w.get('[title="Delete instruction"]').trigger('click')
    expect(w.text()).toContain('Confirm Delete: Are you sure?')
    await click(button('Yes', w.element))
    expect(fake.callsOf('AgentsService.DeleteAgentInstruction')).toEqual([['a1', 'i1']])
    expect(w.text()).toContain('No instructions added yet')
  })
})

describe('Markdown editor', () => {
  it('inserts two blanks for Tab, saves the trimmed text with Ctrl+Enter and refuses a blank one', async () => {
    const w = mountWith(MarkdownEditorModal, { open: true, type: 'memory', initialContent: 'ab cd' })
    await flushPromises()
    const area = $<HTMLTextAreaElement>('[data-testid="editor-textarea"]')!
    expect(document.activeElement).toBe(area)
    area.setSelectionRange(2, 3)
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true }))
    await flushPromises()
    expect(area.value).toBe('ab  cd')

    await type(area, '  text \n')
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }))
    expect(w.emitted('save')).toEqual([['text']])

    await type(area, '   ')
    expect($<HTMLButtonElement>('[data-testid="editor-save"]')!.disabled).toBe(true)
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', metaKey: true, bubbles: true }))
    expect(w.emitted('save')).toHaveLength(1)
  })

  it('previews with Ctrl+P and shows raw HTML of the text as text', async () => {
    // The highlighter loads once per run; loaded here, the preview below does not wait for it.
    await renderMarkdown('')
    mountWith(MarkdownEditorModal, { open: true, type: 'instruction', initialContent: '' })
    await flushPromises()
    const area = $<HTMLTextAreaElement>('[data-testid="editor-textarea"]')!
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true, bubbles: true }))
    await flushPromises()
    expect($('[data-testid="editor-preview"]')?.textContent).toContain('No content to preview. Switch to the Editor tab to add content.')
    // Ctrl+P again, from where the focus now is, goes back to the text.
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true, bubbles: true }))
    await flushPromises()
    expect(document.activeElement).toBe($('[data-testid="editor-textarea"]'))

    await click(button('Editor'))
    await type($('[data-testid="editor-textarea"]'), '**hi** <img src=x onerror=alert(1)>')
    await click(button('Preview'))
    await vi.waitFor(() => expect($('[data-testid="editor-preview"] strong')?.textContent).toBe('hi'), untilSettled)
    const preview = $('[data-testid="editor-preview"]')!
    expect(preview.querySelector('img')).toBeNull()
    expect(preview.textContent).toContain('<img src=x onerror=alert(1)>')
  })
})

const folder = (path: string, extra: Record<string, unknown> = {}) => ({
  path,
  inclusion_mode: 0,
  pattern_settings: { include_patterns: [], exclude_patterns: ['.git'] },
  estimated_tokens: 1500,
  is_hidden: false,
  last_token_update: 0,
  ...extra,
})

describe('context folders', () => {
  it('keeps Next disabled while the typed path is refused, and shows the refusal', async () => {
    installFakeBindings({
      'ProjectsService.ListContextFolders': [],
      'App.ValidateFolderPath': (p: unknown) => {
        if (p !== '/real') throw 'path does not exist: /nope'
      },
    })
    const w = mountWith(ContextFolderManager, { contextType: 'project', contextId: 'p1' })
    await flushPromises()
    expect(w.text()).toContain('No folders added yet. Click "Add Folder" to include folders in the context.')
    await click(button('Add Folder'))
    expect($('[data-testid="context-folder-dialog"] h3')?.textContent?.trim()).toBe('Add Context Folder')
    const next = () => $<HTMLButtonElement>('[data-testid="folder-next"]')!
    expect(next().disabled).toBe(true)
    await type($('[data-testid="folder-path-input"]'), '/nope')
    expect($('[data-role="path-error"]')?.textContent).toBe('path does not exist: /nope')
    expect(next().disabled).toBe(true)
    await type($('[data-testid="folder-path-input"]'), '/real')
    expect($('[data-role="path-error"]')).toBeNull()
    expect(next().disabled).toBe(false)
  })

  it('edits a folder of mode 2: the whole list is saved with mode 1, its hidden state and the save time', async () => {
    const fake = installFakeBindings({
      'ProjectsService.ListContextFolders': [folder('/keep'), folder('/home/u/src', { inclusion_mode: 2, is_hidden: true, last_token_update: 1 })],
      'App.ValidateFolderPath': undefined,
      'ProjectsService.GetFolderPreview': { total_size: 1536, estimated_tokens: 0, top_items: [{ path: 'lib', is_dir: true, size: 1536, file_count: 3 }] },
      'ProjectsService.EstimateFolderTokens': 200000,
      'ProjectsService.SaveProjectContext': undefined,
    })
    const w = mountWith(ContextFolderManager, { contextType: 'project', contextId: 'p1' })
    await flushPromises()
    const items = w.findAll('[data-testid="context-folder-item"]')
    expect(items[1].text()).toContain('src')
    expect(items[1].text()).toContain('~1,500 tokens')
    expect(items[1].classes()).toContain('opacity-50')
    await items[1].trigger('click')
    await flushPromises()
    expect($('[data-testid="context-folder-dialog"] h3')?.textContent?.trim()).toBe('Edit Context Folder')
    await click($('[data-testid="folder-next"]'))
    expect($('[data-testid="token-estimate"]')?.dataset.warning).toBe('true')
    expect(fake.callsOf('ProjectsService.EstimateFolderTokens')).toEqual([['/home/u/src', 'load_as_required', [], ['.git']]])
    expect($<HTMLInputElement>('input[value="load_as_required"]')!.checked).toBe(true)
    await click(button('Top Files/Folders by Size'))
    expect($('[data-role="preview-item"]')?.textContent).toContain('lib (3 files) 1.5 KB')

    const before = Math.floor(Date.now() / 1000)
    await click($('[data-testid="folder-save"]'))
    const [[id, ctx]] = fake.callsOf('ProjectsService.SaveProjectContext') as [string, { folders: Record<string, unknown>[] }][]
    expect(id).toBe('p1')
    expect(ctx.folders.map((f) => f.path)).toEqual(['/keep', '/home/u/src'])
    expect(ctx.folders[1]).toMatchObject({ inclusion_mode: 1, is_hidden: true, estimated_tokens: 200000 })
    expect(ctx.folders[1].last_token_update as number).toBeGreaterThanOrEqual(before)
    expect($('[data-testid="context-folder-dialog"]')).toBeNull()
    expect(w.findAll('[data-testid="context-folder-item"]')[1].get('[data-role="age"]').text()).toBe('Updated just now')
  })

  it('deletes a folder only after "Yes"', async () => {
    const fake = installFakeBindings({
      'ProjectsService.ListContextFolders': [folder('/a'), folder('/b')],
      'ProjectsService.SaveProjectContext': undefined,
    })
    const w = mountWith(ContextFolderManager, { contextType: 'project', contextId: 'p1' })
    await flushPromises()
    await w.findAll('[title="Delete folder"]')[0].trigger('click')
    await click(button('No', w.element))
    expect(fake.callsOf('ProjectsService.SaveProjectContext')).toEqual([])
    await w.findAll('[title="Delete folder"]')[0].trigger('click')
    await click(button('Yes', w.element))
    expect((fake.callsOf('ProjectsService.SaveProjectContext')[0][1] as { folders: { path: string }[] }).folders.map((f) => f.path)).toEqual(['/b'])
    expect($$('[data-testid="context-folder-dialog"]')).toEqual([])
  })
})

describe('token estimate', () => {
  it('turns to its warning form above 100000', () => {
    const plain = mountWith(TokenEstimate, { tokens: 100000, busy: false })
    expect(plain.attributes('data-warning')).toBeUndefined()
    expect(plain.get('[data-role="tokens"]').text()).toBe('~100,000')
    const over = mountWith(TokenEstimate, { tokens: 100001, busy: false })
    expect(over.text()).toContain('Exceeds recommended limit (100,000). This is an estimate')
    expect(over.text()).not.toMatch(/\p{Extended_Pictographic}/u)
    expect(over.find('p svg').exists()).toBe(true)
  })
})
