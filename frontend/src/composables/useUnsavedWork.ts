import { onBeforeUnmount, onMounted } from 'vue'
import { watchUnsavedWork } from '../stores/tabs'

// Tells the tab's closing that `check()` holds work the person has not saved yet.
export function useUnsavedWork(tabId: () => string, check: () => boolean): void {
  let stop: (() => void) | undefined
  onMounted(() => {
    const id = tabId()
    if (id) stop = watchUnsavedWork(id, check)
  })
  onBeforeUnmount(() => stop?.())
}
