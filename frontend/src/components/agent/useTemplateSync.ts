import { ref, type Ref } from 'vue'
import { getBackend } from '../../bindings'
import { mergeVariables, templateError, templateSizeError, type DeclaredVariable, type TemplateErrorInfo } from '../../lib/agentScreens'

// Keeps a declared-variable list in step with a template: every sync asks the
// back end for the names the template uses. Only the newest answer counts.
export function useTemplateSync(template: () => string, declared: () => DeclaredVariable[], set: (v: DeclaredVariable[]) => void) {
  const error: Ref<TemplateErrorInfo | null> = ref(null)
  let seq = 0
  let timer: ReturnType<typeof setTimeout> | undefined

  async function sync(): Promise<boolean> {
    clearTimeout(timer)
    const mine = ++seq
    const text = template()
    const tooLarge = templateSizeError(text)
    if (tooLarge) {
      error.value = { message: tooLarge }
      return false
    }
    try {
      const found = await getBackend().ExtractTemplateVariables(text)
      if (mine !== seq) return error.value === null
      set(mergeVariables(found ?? [], declared()))
      error.value = null
      return true
    } catch (err) {
      if (mine !== seq) return false
      error.value = templateError(typeof err === 'string' ? err : err instanceof Error ? err.message : String(err))
      return false
    }
  }

  function schedule(): void {
    clearTimeout(timer)
    timer = setTimeout(() => void sync(), 250)
  }

  return { error, sync, schedule }
}
