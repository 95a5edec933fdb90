// Records of the back end's aimaker package as they cross the boundary.
import { parseSource, type Source } from './record'

export class ModelInfo {
  type: string
  id: string
  display_name: string
  provider: string
  created_at: string
  max_output_tokens: number
  max_context_size: number
  pricing_input_tokens: number
  pricing_output_tokens: number
  input_tpm: number
  output_tpm: number

  static createFrom(source: Source = {}): ModelInfo {
    return new ModelInfo(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.type = s['type']
    this.id = s['id']
    this.display_name = s['display_name']
    this.provider = s['provider']
    this.created_at = s['created_at']
    this.max_output_tokens = s['max_output_tokens']
    this.max_context_size = s['max_context_size']
    this.pricing_input_tokens = s['pricing_input_tokens']
    this.pricing_output_tokens = s['pricing_output_tokens']
    this.input_tpm = s['input_tpm']
    this.output_tpm = s['output_tpm']
  }
}
