import { defineStore } from 'pinia'
import { getBackend, type ContextFolderInput } from '../bindings'
import type { ContextFolder, FolderPreview } from '../bindings/models/context'

export type InclusionModeName = 'always_include' | 'load_as_required'

export const defaultExcludePatterns = ['.git', 'node_modules', 'dist', 'build', '.next', '.nuxt', 'coverage', '*.log', '.DS_Store']

function defaults() {
  return {
    path: '',
    inclusionMode: 'load_as_required' as InclusionModeName,
    includePatterns: [] as string[],
    excludePatterns: [...defaultExcludePatterns],
    estimatedTokens: 0,
    folderPreview: null as FolderPreview | null,
    isLoadingPreview: false,
    isEstimating: false,
    // The folder, mode and patterns `estimatedTokens` was computed for.
    estimatedFor: '',
  }
}

// Only the last estimate asked for may set the figure: an older answer is for other patterns.
let estimateRuns = 0

// The state of the two-step folder dialog.
export const useContextFolderFormStore = defineStore('contextFolderForm', {
  state: () => ({ isActive: false, ...defaults() }),

  getters: {
    estimateKey(state): string {
      return JSON.stringify([state.path, state.inclusionMode, state.includePatterns, state.excludePatterns])
    },
  },

  actions: {
    initializeForm(folder?: Partial<ContextFolder> | null): void {
      const fresh = defaults()
      if (folder) {
        fresh.path = folder.path ?? ''
        fresh.inclusionMode = folder.inclusion_mode === 0 ? 'always_include' : 'load_as_required'
        fresh.includePatterns = [...(folder.pattern_settings?.include_patterns ?? [])]
        fresh.excludePatterns = [...(folder.pattern_settings?.exclude_patterns ?? [])]
        fresh.estimatedTokens = folder.estimated_tokens ?? 0
      }
      this.$patch({ isActive: true, ...fresh })
      if (folder) this.estimatedFor = this.estimateKey
    },

    cleanup(): void {
      this.$patch({ isActive: false, ...defaults() })
    },

    setPath(path: string): void {
      this.path = path
    },
    setInclusionMode(mode: InclusionModeName): void {
      this.inclusionMode = mode
    },
    setIncludePatterns(patterns: string[]): void {
      this.includePatterns = patterns
    },
    setExcludePatterns(patterns: string[]): void {
      this.excludePatterns = patterns
    },
    setEstimatedTokens(tokens: number): void {
      this.estimatedTokens = tokens
    },

    async loadFolderPreview(): Promise<void> {
      if (!this.path) return
      this.isLoadingPreview = true
      try {
        this.folderPreview = await getBackend().GetFolderPreview(this.path, this.inclusionMode, [...this.includePatterns], [...this.excludePatterns])
      } catch (err) {
        console.error('Failed to load folder preview:', err)
        this.folderPreview = null
      } finally {
        this.isLoadingPreview = false
      }
    },

    async estimateTokens(): Promise<void> {
      if (!this.path) return
      const run = ++estimateRuns
      const key = this.estimateKey
      this.isEstimating = true
      try {
        const tokens = await getBackend().EstimateFolderTokens(this.path, this.inclusionMode, [...this.includePatterns], [...this.excludePatterns])
        if (run === estimateRuns) {
          this.estimatedTokens = tokens
          this.estimatedFor = key
        }
      } catch (err) {
        console.error('Failed to estimate tokens:', err)
      } finally {
        if (run === estimateRuns) this.isEstimating = false
      }
    },

    // The figure to store is the one for the folder, mode and patterns as they stand.
    async ensureCurrentEstimate(): Promise<void> {
      if (this.path && this.estimatedFor !== this.estimateKey) await this.estimateTokens()
    },

    buildContextFolder(): ContextFolder {
      const folder: ContextFolderInput = {
        path: this.path,
        inclusion_mode: this.inclusionMode === 'always_include' ? 0 : 1,
        pattern_settings: { include_patterns: [...this.includePatterns], exclude_patterns: [...this.excludePatterns] },
        estimated_tokens: this.estimatedTokens,
        is_hidden: false,
        last_token_update: Math.floor(Date.now() / 1000),
      }
      return folder as ContextFolder
    },
  },
})
