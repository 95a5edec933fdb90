import { onMounted, ref } from 'vue'
import { getBackend } from '../bindings'

// "Loading..." until the version arrives, "Unknown" when it cannot be read.
export function useVersionInfo() {
  const version = ref('Loading...')
  const buildDate = ref('Loading...')
  onMounted(async () => {
    try {
      const info = await getBackend().GetVersion()
      version.value = info?.version || 'Unknown'
      buildDate.value = info?.buildDate || 'Unknown'
    } catch (err) {
      console.error('Failed to load version info:', err)
      version.value = 'Unknown'
      buildDate.value = 'Unknown'
    }
  })
  return { version, buildDate }
}
