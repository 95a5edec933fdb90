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

  it('leaves the focus where the person put it when the form renders again', async () => {
    const Form = defineComponent({
      directives: { autofocus },
      data: () => ({ name: '', description: '' }),
      template: '<form><input id="name" v-autofocus v-model="name"><textarea id="desc" v-model="description"></textarea><p>{{ name }}{{ description }}</p></form>',
    })
    const wrapper = track(mount(Form, { attachTo: document.body }))
    await nextTick()
    await nextTick()
    const desc = wrapper.find('#desc')
    ;(desc.element as HTMLTextAreaElement).focus()
    for (const text of ['A', 'AB', 'ABC']) {
      await desc.setValue(text)
      await nextTick()
      await nextTick()
      expect(document.activeElement).toBe(desc.element)
    }
    expect((wrapper.vm as unknown as { name: string }).name).toBe('')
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
    const w = track(mount(DropdownMenu, { props: { items, position }, attachTo: document.body }))
    return { w, ran }
  }
  const key = (k: string) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, cancelable: true }))
  const highlighted = (w: VueWrapper) => w.findAll('[role="menuitem"]').findIndex((i) => i.classes('active'))

  it('arrow keys move the highlight and wrap around; Escape closes', async () => {
    const { w } = menu()
    await w.find('[data-role="trigger"]').trigger('click')
    expect(highlighted(w)).toBe(-1)
    key('ArrowUp')
    await nextTick()
    expect(highlighted(w)).toBe(2)
    key('ArrowDown')
    await nextTick()
    expect(highlighted(w)).toBe(0)
    key('Escape')
    await nextTick()
    expect(w.find('[role="menu"]').exists()).toBe(false)
  })

  it('an item click runs its action and closes; a disabled item does neither', async () => {
    const { w, ran } = menu()
    await w.find('[data-role="trigger"]').trigger('click')
    await w.findAll('[role="menuitem"]')[1].trigger('click')
    expect(ran).toEqual([])
    expect(w.find('[role="menu"]').exists()).toBe(true)
    await w.findAll('[role="menuitem"]')[2].trigger('click')
    expect(ran).toEqual(['Three'])
    expect(w.find('[role="menu"]').exists()).toBe(false)
  })

  it('a click outside the trigger closes it; bottom-left aligns to the left edge', async () => {
    const { w } = menu('bottom-left')
    await w.find('[data-role="trigger"]').trigger('click')
    expect(w.find('[role="menu"]').classes()).toContain('left-0')
    document.body.click()
    await nextTick()
    expect(w.find('[role="menu"]').exists()).toBe(false)
  })
})
