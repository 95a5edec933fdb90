import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, nextTick, ref } from 'vue'
import { mount, type VueWrapper } from '@vue/test-utils'
import CollapsibleBlock from './CollapsibleBlock.vue'
import DropdownMenu from './DropdownMenu.vue'
import { autofocus, noAutocomplete } from '../lib/directives'

const mounted: VueWrapper[] = []
function track<T extends VueWrapper>(w: T): T {
  mounted.push(w)
  return w
}
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
})

describe('no-autocomplete', () => {
  it('switches off the four attributes on text fields, also on those a later update adds', async () => {
    const extra = ref(false)
    const Wrapped = defineComponent({
      directives: { 'no-autocomplete': noAutocomplete },
      template: '<div v-no-autocomplete><input id="a" type="text"><input id="box" type="checkbox"><textarea v-if="extra" id="b"></textarea></div>',
      setup: () => ({ extra }),
    })
    const wrapper = track(mount(Wrapped))
    const attrs = (sel: string) => {
      const el = wrapper.find(sel).element
      return ['autocomplete', 'spellcheck', 'autocorrect', 'autocapitalize'].map((a) => el.getAttribute(a))
    }
    expect(attrs('#a')).toEqual(['off', 'false', 'off', 'off'])
    expect(attrs('#box')).toEqual([null, null, null, null])
    extra.value = true
    await nextTick()
    expect(attrs('#b')).toEqual(['off', 'false', 'off', 'off'])
  })
})

describe('autofocus', () => {
  it('focuses the first text field inside the element after the next render', async () => {
    const Wrapped = defineComponent({
      directives: { autofocus },
      template: '<div v-autofocus><button id="btn">x</button><input id="f" type="text"></div>',
    })
    const wrapper = track(mount(Wrapped, { attachTo: document.body }))
    await nextTick()
    await nextTick()
    expect(document.activeElement).toBe(wrapper.find('#f').element)
  })
})

describe('CollapsibleBlock', () => {
  it('a result block shows the success colours, starts closed and opens on a click', async () => {
    const w = track(mount(CollapsibleBlock, { props: { title: 'Result', type: 'result' }, slots: { default: 'inner text' } }))
    expect(w.find('.collapsible-content').exists()).toBe(false)
    expect(w.find('[data-role="icon"]').attributes('style')).toContain('var(--tolvar-success)')
    expect(w.find('button').attributes('style')).toContain('var(--tolvar-success)')
    await w.find('button').trigger('click')
    expect(w.find('.collapsible-content').text()).toBe('inner text')
    expect(w.find('button').attributes('aria-expanded')).toBe('true')
  })

  it.each([
    ['tool', 'var(--tolvar-primary-accent)'],
    ['thinking', 'var(--tolvar-content-muted)'],
  ] as const)('a %s block has its own colour and starts open with defaultOpen', (type, colour) => {
    const w = track(mount(CollapsibleBlock, { props: { title: 't', type, defaultOpen: true }, slots: { default: 'x' } }))
    expect(w.find('[data-role="icon"]').attributes('style')).toContain(colour)
    expect(w.find('.collapsible-content').exists()).toBe(true)
  })
})

describe('DropdownMenu', () => {
  function menu(position = 'bottom-right') {
    const ran: string[] = []
    const items = [
      { label: 'One', action: () => ran.push('One') },
      { label: 'Two', disabled: true, action: () => ran.push('Two') },
      { label: 'Three', action: () => ran.push('Three') },
    ]
    const w = track(
      mount(DropdownMenu, {
        props: { items, position },
        slots: { trigger: '<button type="button" title="Actions" aria-label="Actions"><span title="inner">⋮</span></button>' },
        attachTo: document.body,
      }),
    )
    return { w, ran }
  }
  // The menu is drawn in the body, outside every box of the page that scrolls.
  const shown = () => document.body.querySelector<HTMLElement>(':scope > [role="menu"]')
  const items = () => [...document.body.querySelectorAll<HTMLElement>('[role="menuitem"]')]
  const click = async (el: HTMLElement) => {
    el.click()
    await nextTick()
  }
  const key = (k: string) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, cancelable: true }))
  const highlighted = () => items().findIndex((i) => i.classList.contains('active'))

  it('arrow keys move the highlight and wrap around; Escape closes', async () => {
    const { w } = menu()
    await w.find('[data-role="trigger"]').trigger('click')
    expect(shown()).not.toBeNull()
    expect(highlighted()).toBe(-1)
    key('ArrowUp')
    await nextTick()
    expect(highlighted()).toBe(2)
    key('ArrowDown')
    await nextTick()
    expect(highlighted()).toBe(0)
    key('Escape')
    await nextTick()
    expect(shown()).toBeNull()
  })

  it('an item click runs its action and closes; a disabled item does neither', async () => {
    const { w, ran } = menu()
    await w.find('[data-role="trigger"]').trigger('click')
    await click(items()[1])
    expect(ran).toEqual([])
    expect(shown()).not.toBeNull()
    await click(items()[2])
    expect(ran).toEqual(['Three'])
    expect(shown()).toBeNull()
  })

  it('a click outside the trigger closes it', async () => {
    const { w } = menu('bottom-left')
    await w.find('[data-role="trigger"]').trigger('click')
    await click(document.body)
    expect(shown()).toBeNull()
  })

  it("sets the trigger's tooltips aside while the menu is open, so none covers it", async () => {
    const { w } = menu()
    const titles = () => [w.get('button').attributes('title'), w.get('span').attributes('title')]
    await w.find('[data-role="trigger"]').trigger('click')
    expect(titles()).toEqual([undefined, undefined])
    expect(w.get('button').attributes('aria-label')).toBe('Actions')
    await w.find('[data-role="trigger"]').trigger('click')
    expect(shown()).toBeNull()
    expect(titles()).toEqual(['Actions', 'inner'])
    await w.find('[data-role="trigger"]').trigger('click')
    w.unmount()
    mounted.pop()
    expect(shown()).toBeNull()
  })
})
