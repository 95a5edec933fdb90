// The frame in a plain browser (demo back end): panels, keys, tabs, About box, themes.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { mod, openPage, resultsDir, testRig } from './harness.mjs'

const rig = testRig({ staticPage: true, results: true })

const panelHeader = (page) => page.getByTestId('panel-header')
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? '')
const tabTitles = (page) => page.locator('[role="tab"]').allInnerTexts()
const activeTitle = (page) => page.locator('[role="tab"][aria-selected="true"]').innerText()

describe('frame', () => {
  it('loads without console errors and opens one chat tab', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    await page.locator('[role="tab"]').first().waitFor()
    assert.deepEqual(await tabTitles(page), ['New Tab'])
    assert.equal(await activeTitle(page), 'New Tab')
    assert.equal(await page.locator('[data-screen="chat"]').count(), 1)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  for (const [key, panel, header, field] of [
    ['P', 'projects', 'PROJECTS', 'projects-search-input'],
    ['A', 'agents', 'AGENTS', 'agents-search-input'],
    ['M', 'mcp', 'MCP TOOLS', 'mcp-search-input'],
  ]) {
    it(`${mod}+Shift+${key} opens the ${panel} panel with its field focused; again closes it`, async () => {
      const page = await openPage(rig.browser, rig.server.url)
      // From inside a text field, as the shortcuts act there too.
      await page.locator('#global-search-input').focus()
      await page.keyboard.press(`${mod}+Shift+${key}`)
      await page.getByTestId('secondary-sidebar').waitFor()
      assert.equal(await panelHeader(page).innerText(), header)
      await page.waitForFunction((id) => document.activeElement?.id === id, field)
      await page.keyboard.press(`${mod}+Shift+${key}`)
      await page.getByTestId('secondary-sidebar').waitFor({ state: 'detached' })
      await page.close()
    })
  }

  it('arrow keys and Enter open a project; Escape closes the panel', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    await page.keyboard.press(`${mod}+Shift+P`)
    const rows = page.locator('[data-testid="secondary-sidebar"] [data-panel-index]')
    await rows.nth(3).waitFor()
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowDown')
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Research Notes')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent?.includes('Research Notes'))
    assert.deepEqual(await tabTitles(page), ['New Tab', 'Research Notes'])
    await page.keyboard.press('Escape')
    await page.getByTestId('secondary-sidebar').waitFor({ state: 'detached' })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('typing filters the projects by name; Enter on the new entry opens a new project', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    await page.keyboard.press(`${mod}+Shift+P`)
    await page.waitForFunction(() => document.activeElement?.id === 'projects-search-input')
    await page.keyboard.type('WEB')
    const rows = page.locator('[data-testid="secondary-sidebar"] [data-panel-index]')
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="secondary-sidebar"] [data-panel-index]').length === 2)
    assert.equal((await rows.nth(1).innerText()).trim(), 'Website Redesign')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent?.includes('New Project'))
    assert.equal(await page.locator('#projects-search-input').inputValue(), '')
    await page.close()
  })

  it('settings panel: ArrowDown from the first entry and Enter opens the search settings', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    await page.keyboard.press(`${mod}+Comma`)
    await page.getByTestId('secondary-sidebar').waitFor()
    assert.equal(await panelHeader(page).innerText(), 'SETTINGS')
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Claude API')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent?.includes('Settings'))
    const highlighted = page.locator('[data-settings-item="search"]')
    assert.match((await highlighted.getAttribute('class')) ?? '', /\bactive\b/)
    await page.keyboard.press('ArrowRight')
    await page.getByTestId('secondary-sidebar').waitFor({ state: 'detached' })
    await page.close()
  })

  it('tool panel lists the servers with their status; a click opens the tool-server settings', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    await page.keyboard.press(`${mod}+Shift+M`)
    const dots = page.locator('[data-role="status-dot"]')
    await dots.first().waitFor()
    assert.deepEqual(await dots.evaluateAll((els) => els.map((e) => e.dataset.status)), ['running', 'stopped'])
    await page.getByText('Web Fetch').click()
    await page.waitForFunction(() => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent?.includes('MCP Settings'))
    await page.close()
  })

  it('clicking outside the panel closes it; clicking its own button keeps it open', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    await page.locator('[data-sidebar-button="projects"]').click()
    const panel = page.getByTestId('secondary-sidebar')
    await panel.waitFor()
    // Measured once its opening transition has run to the end, not on its last frame.
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="secondary-sidebar"]')
      return el && !el.className.includes('enter-active') && el.getAnimations({ subtree: true }).length === 0
    })
    assert.equal((await panel.boundingBox()).width, 256)
    await page.locator('[data-sidebar-button="projects"]').click()
    assert.equal(await panelHeader(page).innerText(), 'PROJECTS')
    await page.getByTestId('page-container').click({ position: { x: 600, y: 300 } })
    await page.getByTestId('secondary-sidebar').waitFor({ state: 'detached' })
    await page.close()
  })

  it('the About box shows the version and closes on Escape', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    await page.evaluate(() => window.tolvarRuntime.emit('menu:show-about', null))
    const dialog = page.getByTestId('about-dialog')
    await dialog.waitFor()
    await page.waitForFunction(() => document.querySelector('[data-testid="about-version"]')?.textContent === '1.0.0-demo')
    assert.match(await dialog.innerText(), /Tolvar Desktop[\s\S]*Your local AI client[\s\S]*Version:[\s\S]*Build Date:/)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    await page.evaluate(() => window.tolvarRuntime.emit('menu:show-about', null))
    await dialog.waitFor()
    await page.getByRole('button', { name: 'Close' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  it('tabs share the row: 192 px each for five tabs at 1400 px; closing the last shows the welcome', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    await page.locator('[role="tab"]').first().waitFor()
    for (let i = 0; i < 4; i++) await page.keyboard.press(`${mod}+KeyT`)
    const widths = await page.locator('[role="tab"]').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width))
    assert.deepEqual(widths, [192, 192, 192, 192, 192])
    await page.keyboard.press(`${mod}+Digit2`)
    await page.keyboard.press('Control+Tab')
    assert.equal(await page.locator('[role="tab"]').nth(2).getAttribute('aria-selected'), 'true')
    for (let i = 0; i < 5; i++) await page.keyboard.press(`${mod}+KeyW`)
    await page.getByText('Welcome to Tolvar').waitFor()
    await page.getByRole('button', { name: 'New Conversation' }).click()
    assert.deepEqual(await tabTitles(page), ['New Tab'])
    await page.close()
  })

  it('the tabs dropdown filters by title or kind and says when nothing matches', async () => {
    const page = await openPage(rig.browser, rig.server.url)
    await page.locator('[role="tab"]').first().waitFor()
    await page.locator('[data-sidebar-button="settings"]').click()
    await page.getByText('Prompts').click()
    await page.getByTestId('tabs-dropdown-button').click()
    await page.waitForFunction(() => document.activeElement?.getAttribute('placeholder') === 'Search tabs')
    const rows = page.locator('[data-role="tab-row"]')
    assert.equal(await rows.count(), 2)
    await page.keyboard.type('chat')
    assert.equal(await rows.count(), 1)
    await page.keyboard.type('zzz')
    await page.getByText('No tabs match "chatzzz"').waitFor()
    await page.keyboard.press('Escape')
    await page.getByTestId('tabs-dropdown').waitFor({ state: 'detached' })
    await page.close()
  })

  for (const dark of [false, true]) {
    const name = dark ? 'dark' : 'light'
    it(`renders the ${name} theme (screenshot)`, async () => {
      const page = await openPage(rig.browser, rig.server.url, { darkMode: dark })
      await page.locator('[role="tab"]').first().waitFor()
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), dark)
      const bg = await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="frame"]')).backgroundColor)
      assert.equal(bg, dark ? 'rgb(18, 18, 18)' : 'rgb(248, 249, 250)')
      await page.locator('[data-sidebar-button="tolvar"]').click()
      await page.waitForFunction(() => document.querySelector('[data-testid="panel-version"]')?.textContent === '1.0.0-demo')
      await page.screenshot({ path: join(resultsDir, `frame-${name}.png`), animations: 'disabled' })
      await page.goto(`${rig.server.url}#/style-guide`)
      await page.getByText('Tolvar UI Style Guide').waitFor()
      await page.screenshot({ path: join(resultsDir, `style-guide-${name}.png`), fullPage: true, animations: 'disabled' })
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }
})
