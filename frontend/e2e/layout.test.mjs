// The frame at the window's smallest size (800x600) in a plain browser (demo back end): the
// active tab stays in sight in the tab strip, a card's menu is never cut off by the list it is
// in, the delete question leaves the card's title readable, and a click into a form while a side
// panel is open leaves the form where it was.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mod, openPage, testRig } from './harness.mjs'

const rig = testRig({ staticPage: true })

async function openSmall(seed) {
  const page = await openPage(rig.browser, rig.server.url)
  await page.setViewportSize({ width: 800, height: 600 })
  if (seed) {
    await page.evaluate(seed)
    await page.reload()
    await page.getByTestId('frame').waitFor()
  }
  return page
}

const nextFrame = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => ok())))

// Until no transition runs (the side panel slides, the top bar follows it).
const settled = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'))

// The active header's box against the box of the row of headers that scrolls sideways: in
// sight as far as the row has room for it (with the side panel open the row is narrower than
// one header, which then shows its start).
function activeInRow() {
  const row = document.querySelector('[data-role="tab-headers"]').getBoundingClientRect()
  const tab = document.querySelector('[role="tab"][aria-selected="true"]').getBoundingClientRect()
  const shown = Math.min(tab.right, row.right) - Math.max(tab.left, row.left)
  const inside = shown >= Math.min(tab.width, row.width) - 0.5 && tab.left >= row.left - 0.5
  return { row: [row.left, row.right], tab: [tab.left, tab.right], inside }
}

// Twelve stored conversations of the demo back end: more cards than the list shows at once.
function seedConversations() {
  if (localStorage.getItem('virtual_conversations')) return
  const all = {}
  for (let i = 1; i <= 12; i++) {
    const id = `conv-${String(i).padStart(2, '0')}`
    all[id] = {
      id,
      title: `Conversation number ${i}`,
      project_id: 'default',
      updated: new Date(Date.now() - i * 3600 * 1000).toISOString(),
      message_history: [{ role: 'user', content: [{ type: 'text', text: `question ${i}` }] }],
    }
  }
  localStorage.setItem('virtual_conversations', JSON.stringify(all))
}

describe('frame at 800x600', () => {
  it('keeps the active tab in the tab strip with six tabs, as tabs open and switch and the panel opens', async () => {
    const page = await openSmall()
    await page.locator('[role="tab"]').first().waitFor()
    for (let i = 0; i < 5; i++) {
      await page.getByTestId('new-tab').click()
      await page.waitForFunction((n) => document.querySelectorAll('[role="tab"]').length === n, i + 2)
      await nextFrame(page)
      const seen = await page.evaluate(activeInRow)
      assert.ok(seen.inside, `tab ${i + 2} of 6 out of the strip: ${JSON.stringify(seen)}`)
    }
    // Back to the first, then to the last through the keyboard, and with the side panel open.
    for (const keys of [`${mod}+Digit1`, `${mod}+Digit6`, `${mod}+Digit3`]) {
      await page.keyboard.press(keys)
      await nextFrame(page)
      const seen = await page.evaluate(activeInRow)
      assert.ok(seen.inside, `after ${keys}: ${JSON.stringify(seen)}`)
    }
    await page.keyboard.press(`${mod}+Digit6`)
    await page.locator('[data-sidebar-button="projects"]').click()
    await page.getByTestId('secondary-sidebar').waitFor()
    await settled(page)
    const narrowed = await page.evaluate(activeInRow)
    assert.ok(narrowed.inside, `with the panel open: ${JSON.stringify(narrowed)}`)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it("opens the bottom card's menu inside the window, uncut by the list, and asks to delete under the card's title", async () => {
    const page = await openSmall(seedConversations)
    const cards = page.getByTestId('mru-card')
    await cards.nth(11).waitFor()
    // The list scrolled to its end, as a person would to reach its last card.
    await cards.nth(11).scrollIntoViewIfNeeded()
    const card = cards.nth(11)
    const trigger = card.locator('[data-role="trigger"] button')
    await trigger.click()
    const menu = page.getByRole('menu')
    await menu.waitFor()
    // Every item lies inside the window, and is what a click at its middle reaches (nothing
    // cuts it off or lies over it).
    const items = await page.evaluate(() =>
      [...document.querySelectorAll('[role="menuitem"]')].map((item) => {
        const r = item.getBoundingClientRect()
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)
        return {
          label: item.textContent.trim(),
          box: [r.left, r.top, r.right, r.bottom].map(Math.round),
          inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
          reached: !!hit && item.contains(hit),
        }
      }),
    )
    assert.deepEqual(items.map((i) => i.label), ['Open', 'Move to Project', 'Delete'])
    for (const item of items) assert.ok(item.inside && item.reached, `menu item cut off: ${JSON.stringify(items)}`)
    // The trigger sits low in the window: the menu opens above it.
    const below = await trigger.boundingBox()
    const box = await menu.boundingBox()
    if (below.y + below.height + box.height > 600) assert.ok(box.y + box.height <= below.y, 'the menu did not flip above its trigger')
    assert.equal(await trigger.getAttribute('title'), null, 'the tooltip would cover the open menu')

    await page.getByRole('menuitem', { name: 'Delete' }).click()
    await card.getByText('Delete this conversation?').waitFor()
    const title = await card.locator('[data-role="title"]').evaluate((el) => {
      const r = el.getBoundingClientRect()
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)
      return { text: el.textContent, shown: !!hit && el.contains(hit) }
    })
    assert.deepEqual(title, { text: 'Conversation number 12', shown: true })
    await card.getByRole('button', { name: 'No' }).click()
    assert.equal(await trigger.getAttribute('title'), 'Conversation actions')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('a click into a form while a side panel is open leaves the form under the pointer', async () => {
    const page = await openSmall()
    await page.locator('[data-sidebar-button="agents"]').click()
    await page.getByTestId('secondary-sidebar').getByText('New Agent').click()
    const description = page.getByTestId('agent-description-input')
    await description.waitFor()
    await settled(page)
    const before = await description.boundingBox()
    await page.mouse.click(before.x + before.width / 2, before.y + before.height / 2)
    await settled(page)
    assert.deepEqual(await description.boundingBox(), before)
    await page.keyboard.type('Sorts the mail')
    assert.equal(await description.inputValue(), 'Sorts the mail')
    assert.equal(await page.getByTestId('agent-name-input').inputValue(), '')
    // A click elsewhere on the page still closes the panel.
    await page.getByRole('heading', { name: 'Create New Agent' }).click()
    await page.getByTestId('secondary-sidebar').waitFor({ state: 'detached' })
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
