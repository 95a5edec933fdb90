// Records of the back end's config package as they cross the boundary.
import { parseSource, type Source } from './record'

export class UserSettings {
  SetupCompleted: boolean
  ConversationArchiver: unknown
  AgentArchiver: unknown
  RateLimiting: unknown
  Ollama: unknown
  OpenAI: unknown
  Claude: unknown
  Search: unknown
  Prompts: unknown

  static createFrom(source: Source = {}): UserSettings {
    return new UserSettings(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.SetupCompleted = s['SetupCompleted']
    this.ConversationArchiver = s['ConversationArchiver']
    this.AgentArchiver = s['AgentArchiver']
    this.RateLimiting = s['RateLimiting']
    this.Ollama = s['Ollama']
    this.OpenAI = s['OpenAI']
    this.Claude = s['Claude']
    this.Search = s['Search']
    this.Prompts = s['Prompts']
  }
}
