import { defineStore } from 'pinia'
import { getBackend } from '../bindings'
import { errorText } from '../lib/errorText'
import { defaultOllamaURL } from '../lib/providers'
import { useSearchStore } from './search'
import { useSettingsStore } from './settings'

// The search settings page: the chosen model and whether what it needs is there.
export const useSearchSettingsStore = defineStore('searchSettings', {
  state: () => ({
    selectedModelId: '',
    ollamaEnabled: false,
    ollamaUrl: defaultOllamaURL,
    ollamaConnected: false,
    checkingConnection: false,
    modelInstalled: false,
    checkingModel: false,
    voyageApiKey: '',
    voyageApiKeyInput: '',
    isSavingApiKey: false,
    showUpdateApiKeyForm: false,
    // Why the last "Save & Start Reindexing" did not go through.
    saveError: '',
  }),
  getters: {
    selectedModel(s) {
      const search = useSearchStore()
      return [...search.apiModels, ...search.localModels].find((m) => m.id === s.selectedModelId) ?? null
    },
    selectedModelName(): string {
      return this.selectedModel?.name ?? this.selectedModelId
    },
    isVoyageModelSelected(): boolean {
      return this.selectedModel?.type === 'api'
    },
    isOllamaModelSelected(): boolean {
      return this.selectedModel?.type === 'local'
    },
    modelHasChanged(s): boolean {
      const current = useSearchStore().currentModel
      return !!this.selectedModel && s.selectedModelId !== current?.id
    },
    allRequirementsMet(s): boolean {
      const current = useSearchStore().currentModel
      if (!this.selectedModel) return false
      if (current && s.selectedModelId === current.id) return false
      if (this.selectedModel.type === 'local') return s.ollamaEnabled && s.ollamaConnected && s.modelInstalled
      if (this.selectedModel.type === 'api') return s.voyageApiKey !== ''
      return false
    },
    canStartReindex(s): boolean {
      const current = useSearchStore().currentModel
      if (current?.type === 'local' && !s.ollamaConnected) return false
      if (current?.type === 'api' && !s.voyageApiKey) return false
      return true
    },
    reindexBlockedReason(s): string {
      const current = useSearchStore().currentModel
      if (current?.type === 'local' && !s.ollamaConnected) return 'Ollama is not connected. Please check your Ollama configuration.'
      if (current?.type === 'api' && !s.voyageApiKey) return 'Voyage AI API key is not configured.'
      return ''
    },
  },
  actions: {
    async initialize(): Promise<void> {
      const search = useSearchStore()
      if (search.availableModels.length === 0) await search.loadEmbeddingModels()
      // The list can be chosen from as soon as it is loaded: take the current model before any
      // other wait, so that a choice made meanwhile is not put back.
      this.selectedModelId = search.currentModel?.id ?? ''
      await search.loadReindexState()
      await this.readOllamaSettings()
      await this.checkRequirements()
    },
    async readOllamaSettings(): Promise<void> {
      const settings = useSettingsStore()
      await settings.loadOllamaSettings()
      this.ollamaEnabled = settings.ollamaSettings.enabled
      this.ollamaUrl = settings.ollamaSettings.base_url || defaultOllamaURL
    },
    async selectModel(id: string): Promise<void> {
      this.selectedModelId = id
      if (this.modelHasChanged) {
        this.showUpdateApiKeyForm = false
        this.voyageApiKeyInput = ''
      }
      await this.checkRequirements()
    },
    async checkRequirements(): Promise<void> {
      const search = useSearchStore()
      const model = this.selectedModel ?? search.currentModel
      if (model?.type === 'local') await this.checkOllamaRequirements()
      else if (model?.type === 'api') await this.checkVoyageRequirements()
    },
    async checkOllamaRequirements(): Promise<void> {
      await this.readOllamaSettings()
      this.ollamaConnected = false
      this.modelInstalled = false
      if (!this.ollamaEnabled) return
      await this.testOllamaConnection()
      if (this.ollamaConnected) await this.checkModelAvailability()
    },
    async testOllamaConnection(): Promise<void> {
      this.checkingConnection = true
      try {
        this.ollamaConnected = (await getBackend().TestOllamaConnection()) === true
      } catch (err) {
        console.error('Failed to test Ollama connection:', err)
        this.ollamaConnected = false
      } finally {
        this.checkingConnection = false
      }
    },
    async checkModelAvailability(): Promise<void> {
      const id = this.selectedModelId || useSearchStore().currentModel?.id || ''
      this.checkingModel = true
      try {
        const models = await getBackend().RefreshOllamaModels()
        this.modelInstalled = id !== '' && models.some((m) => String(m.id).includes(id))
      } catch (err) {
        console.error('Failed to check model availability:', err)
        this.modelInstalled = false
      } finally {
        this.checkingModel = false
      }
    },
    async checkVoyageRequirements(): Promise<void> {
      try {
        this.voyageApiKey = (await getBackend().GetVoyageAPIKey()) ? 'stored' : ''
      } catch (err) {
        console.error('Failed to load Voyage API key:', err)
        this.voyageApiKey = ''
      }
    },
    async saveVoyageApiKey(): Promise<void> {
      const key = this.voyageApiKeyInput
      if (!key) return
      this.isSavingApiKey = true
      try {
        await getBackend().SaveVoyageAPIKey(key)
        this.voyageApiKey = 'stored'
        this.voyageApiKeyInput = ''
        this.showUpdateApiKeyForm = false
      } catch (err) {
        console.error('Failed to save API key:', err)
      } finally {
        this.isSavingApiKey = false
      }
    },
    async saveAndStartReindex(): Promise<void> {
      const search = useSearchStore()
      if (!this.selectedModelId || !this.allRequirementsMet) return
      this.saveError = ''
      try {
        await search.changeEmbeddingModel(this.selectedModelId)
        await search.startOrResumeReindex()
      } catch (err) {
        console.error('Failed to change model and start reindex:', err)
        this.saveError = errorText(err, 'Failed to change model and start reindex')
        this.selectedModelId = search.currentModel?.id ?? ''
      }
    },
  },
})
