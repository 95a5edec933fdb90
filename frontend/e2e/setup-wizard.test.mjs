// The first run through tools/devshell: the wizard switches Ollama on with the address of a
// fake Ollama server on 127.0.0.1, finishes, and after a reload the settings screen shows
// that address and the server's model again, read from the real back end.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { openShellPage, passWizardOllamaStep, reloadShellPage, resultsDir, startDevshell, testRig } from './harness.mjs'

const model = 'tiny:latest'

// The wizard's first Ollama test goes to the default address, where nothing answers here.
const expectedErrors =
  /TestOllamaConnection failed|Ollama connection test failed|InitializeBuiltInMCPServers|built-in MCP servers|GetCurrentEmbeddingModel|search functionality not available/

const rig = testRig({ ollama: { model, models: ['nomic-embed-text:latest'] }, results: true })

// A click outside the settings panel closes it, so each choice opens it again.
async function chooseSetting(page, item) {
  await page.getByTestId('frame').waitFor()
  const panel = page.locator('[data-testid="secondary-sidebar"][data-panel="settings"]')
  if (!(await panel.isVisible())) await page.locator('[data-sidebar-button="settings"]').click()
  await panel.locator(`[data-settings-item="${item}"]`).click()
}

async function openOllamaSettings(page) {
  await chooseSetting(page, 'ollama')
  await page.getByTestId('ollama-settings').waitFor()
}

describe('first run', () => {
  it('goes through the wizard with Ollama and the settings screen shows it after a reload', async () => {
    const page = await openShellPage(rig.browser, rig.shell)
    const wizard = page.getByTestId('setup-wizard')
    await wizard.waitFor()
    await page.getByTestId('wizard-next').click()
    await page.locator('[data-llm="ollama"]').click()
    await page.getByTestId('wizard-next').click()

    await page.getByTestId('setup-ollama-result').getByText('Could not connect to Ollama').waitFor()
    assert.equal(await page.getByTestId('wizard-next').isDisabled(), true)
    await page.getByTestId('setup-ollama-url').fill(rig.ollama.url)
    await page.getByTestId('setup-ollama-test').click()
    await page.getByTestId('setup-ollama-result').getByText('Connected to Ollama successfully!').waitFor()
    assert.match(await page.getByTestId('setup-ollama-result').innerText(), /• \S*tiny:latest/)
    await page.getByTestId('wizard-next').click()
    await page.getByTestId('setup-search').waitFor()
    // "Skip for now" is a valid choice at once.
    await page.getByTestId('search-choice-none').click()
    assert.equal(await page.getByTestId('wizard-next').isDisabled(), false)
    await page.getByTestId('wizard-skip').click()
    await page.getByTestId('setup-filesystem').waitFor()
    await page.getByTestId('wizard-skip').click()
    await page.getByTestId('summary-providers').getByText(`Ollama - ${rig.ollama.url}`).waitFor()
    await page.getByTestId('summary-search').getByText('Not configured (can be enabled later)').waitFor()
    await page.screenshot({ path: join(resultsDir, 'setup-wizard-summary-dark.png'), animations: 'disabled' })
    await page.getByTestId('wizard-next').click()

    await page.getByTestId('frame').waitFor()
    assert.equal(await page.locator('[role="tab"]').count(), 1)
    const settingsFile = await readFile(join(rig.shell.base, 'user-settings.yaml'), 'utf8')
    assert.ok(settingsFile.includes(rig.ollama.url), settingsFile)

    await reloadShellPage(page)
    await openOllamaSettings(page)
    assert.equal(await wizard.count(), 0)
    // The URL and model sections show only once the settings read say Ollama is on.
    await page.getByTestId('ollama-models').getByText(model).first().waitFor()
    assert.equal(await page.getByTestId('provider-switch').isChecked(), true)
    assert.equal(await page.getByTestId('ollama-url').inputValue(), rig.ollama.url)

    await page.getByTestId('ollama-test').click()
    await page.getByTestId('ollama-message').getByText('✓ Connection successful').waitFor()
    assert.deepEqual(page.errors, [])
    assert.deepEqual(page.consoleErrors.filter((e) => !expectedErrors.test(e)), [])
    await page.close()
  })

  it('sets search up with a local embedding model chosen in the wizard', async () => {
    const fresh = await startDevshell()
    try {
      const page = await openShellPage(rig.browser, fresh)
      await passWizardOllamaStep(page, rig.ollama.url)

      await page.getByTestId('search-choice-ollama').click()
      await page.getByTestId('search-ollama-connected').waitFor()
      assert.equal(await page.getByTestId('search-ollama-url').inputValue(), rig.ollama.url)
      // Connected but no model chosen yet: the step is not done.
      assert.equal(await page.getByTestId('wizard-next').isDisabled(), true)
      await page.getByTestId('search-ollama-model').selectOption('nomic-embed-text')
      await page.getByTestId('search-ollama-model-ready').waitFor()
      await page.getByTestId('wizard-next').click()
      await page.getByTestId('setup-filesystem').waitFor()
      await page.getByTestId('wizard-skip').click()
      await page.getByTestId('summary-search').getByText('Ollama embeddings - nomic-embed-text').waitFor()
      await page.getByTestId('wizard-next').click()
      await page.getByTestId('frame').waitFor()

      const settingsFile = await readFile(join(fresh.base, 'user-settings.yaml'), 'utf8')
      assert.match(settingsFile, /embedding_model: nomic-embed-text/)
      await chooseSetting(page, 'search')
      await page.getByTestId('search-current-model').getByText('Nomic Embed Text (Local)').waitFor()
      assert.deepEqual(page.errors, [])
      assert.deepEqual(page.consoleErrors.filter((e) => !expectedErrors.test(e)), [])
      await page.close()
    } finally {
      await fresh.stop()
    }
  })

  for (const dark of [false, true]) {
    it(`the settings screens in the ${dark ? 'dark' : 'light'} theme (screenshots)`, async () => {
      const page = await openShellPage(rig.browser, rig.shell, { darkMode: dark })
      await openOllamaSettings(page)
      await page.getByTestId('ollama-models').waitFor()
      await page.screenshot({ path: join(resultsDir, `settings-ollama-${dark ? 'dark' : 'light'}.png`), animations: 'disabled' })
      await chooseSetting(page, 'api')
      await page.locator('[data-testid="provider-key-settings"][data-loaded="true"]').waitFor()
      await page.getByText('Enable Claude', { exact: true }).click()
      await page.getByTestId('api-key-field').fill('sk-ant-short')
      await page.getByTestId('key-error').getByText('API key seems too short').waitFor()
      await page.screenshot({ path: join(resultsDir, `settings-claude-${dark ? 'dark' : 'light'}.png`), animations: 'disabled' })
      await page.getByText('Enable Claude', { exact: true }).click()
      await chooseSetting(page, 'prompts')
      await page.getByTestId('prompts-settings').waitFor()
      await page.screenshot({ path: join(resultsDir, `settings-prompts-${dark ? 'dark' : 'light'}.png`), animations: 'disabled' })
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }
})
