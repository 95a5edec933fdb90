import { nextTick, type App, type Directive } from 'vue'

const textInputTypes = new Set(['text', 'search', 'email', 'url', 'password', 'tel', ''])

function isTextField(el: Element): el is HTMLInputElement | HTMLTextAreaElement {
  if (el instanceof HTMLTextAreaElement) return true
  return el instanceof HTMLInputElement && textInputTypes.has((el.getAttribute('type') ?? '').toLowerCase())
}

function textFields(el: Element): (HTMLInputElement | HTMLTextAreaElement)[] {
  const inner = Array.from(el.querySelectorAll('textarea, input')).filter(isTextField)
  return isTextField(el) ? [el, ...inner] : inner
}

function focusTarget(el: HTMLElement): void {
  void nextTick(() => {
    const target = el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement ? el : textFields(el)[0]
    target?.focus()
  })
}

// Focus goes to the field once, as it appears; a re-render (every key typed elsewhere in the
// form makes one) must never take it back from where the person put it.
export const autofocus: Directive<HTMLElement, boolean | undefined> = {
  mounted(el, binding) {
    if (binding.value !== false) focusTarget(el)
  },
}

function switchOff(el: HTMLElement): void {
  for (const field of textFields(el)) {
    field.setAttribute('autocomplete', 'off')
    field.setAttribute('spellcheck', 'false')
    field.setAttribute('autocorrect', 'off')
    field.setAttribute('autocapitalize', 'off')
  }
}

export const noAutocomplete: Directive<HTMLElement> = {
  mounted: switchOff,
  updated: switchOff,
}

export function registerDirectives(app: App): void {
  app.directive('autofocus', autofocus)
  app.directive('no-autocomplete', noAutocomplete)
}
