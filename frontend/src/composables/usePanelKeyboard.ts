import { nextTick, onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { useUiStore } from '../stores/ui'

// Keyboard navigation of a sidebar panel. Index -1 is the search field (when the panel
// has one); every other index is an element marked data-panel-index inside the panel.
// The keys are taken from the whole document while the panel is mounted.
export function usePanelKeyboard(root: Ref<HTMLElement | null>, options: { hasSearch: boolean }) {
  const ui = useUiStore()
  const focusIndex = ref(options.hasSearch ? -1 : 0)

  function element(index: number): HTMLElement | null {
    if (!root.value) return null
    if (index === -1) return root.value.querySelector<HTMLElement>('[data-panel-search]')
    return root.value.querySelector<HTMLElement>(`[data-panel-index="${index}"]`)
  }

  function lastIndex(): number {
    const items = root.value?.querySelectorAll('[data-panel-index]') ?? []
    return items.length - 1
  }

  function focusAt(index: number): void {
    focusIndex.value = index
    element(index)?.focus()
  }

  // The panel stays open while the person types into the page beside it: keys typed
  // into a field of the page are that field's (Enter a line break, arrows the caret).
  function typedElsewhere(event: KeyboardEvent): boolean {
    const target = event.target as HTMLElement | null
    if (!target || !(target instanceof HTMLElement) || root.value?.contains(target)) return false
    return target.isContentEditable || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement ||
      (target instanceof HTMLInputElement && !['checkbox', 'radio', 'button', 'submit', 'reset'].includes(target.type))
  }

  function onKeydown(event: KeyboardEvent): void {
    if (typedElsewhere(event)) return
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault()
        if (focusIndex.value < lastIndex()) focusAt(focusIndex.value + 1)
        break
      case 'ArrowUp':
        event.preventDefault()
        if (focusIndex.value > (options.hasSearch ? -1 : 0)) focusAt(focusIndex.value - 1)
        break
      case 'Enter':
        event.preventDefault()
        if (focusIndex.value >= 0) element(focusIndex.value)?.click()
        break
      case 'Escape':
      case 'ArrowRight':
        event.preventDefault()
        ui.closeSidebar()
        break
    }
  }

  // A list that shrinks while filtering must not leave the index past its end.
  function clampIndex(): void {
    if (focusIndex.value > lastIndex()) focusIndex.value = Math.max(options.hasSearch ? -1 : 0, lastIndex())
  }

  // A click into the field or on a row moves the index there too.
  function onFocusIn(event: FocusEvent): void {
    const target = event.target as HTMLElement | null
    if (!target) return
    if (target.hasAttribute('data-panel-search')) focusIndex.value = -1
    const index = target.closest('[data-panel-index]')?.getAttribute('data-panel-index')
    if (index !== undefined && index !== null) focusIndex.value = Number(index)
  }

  onMounted(async () => {
    document.addEventListener('keydown', onKeydown)
    root.value?.addEventListener('focusin', onFocusIn)
    await nextTick()
    focusAt(focusIndex.value)
  })
  onBeforeUnmount(() => {
    document.removeEventListener('keydown', onKeydown)
    root.value?.removeEventListener('focusin', onFocusIn)
  })

  return { focusIndex, focusAt, clampIndex }
}
