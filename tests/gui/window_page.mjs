// Steps that scripts run in the window's page take (the window's probe runs them:
// TOLVAR_WINDOW_PROBE_SCRIPT). Their source goes before the script that calls them.

// The first time, completes setup, points Ollama at `ollamaURL` and reloads, and never
// resolves: the script runs again on the new page, which `mark` in window.name tells. Then
// picks `model` in the chat box's list once it is there. The probe's own layout watcher walks
// the whole page at every change; nothing here needs what it reports, so it is turned off.
export async function chooseOllamaModel(ollamaURL, model, mark) {
  const { App } = window.tolvarBindings.cmd
  if (window.name !== mark) {
    await App.CompleteSetup()
    await App.SaveOllamaSettings({ enabled: true, base_url: ollamaURL })
    await App.RefreshOllamaModels()
    window.name = mark
    location.reload()
    return new Promise(() => {})
  }
  window.__tolvarProbeLayoutDone = true
  const option = `[data-testid="model-select"] option[value="ollama/${model}"]`
  while (!document.querySelector(option)) await new Promise((ok) => setTimeout(ok, 50))
  const select = document.querySelector('[data-testid="model-select"]')
  select.value = `ollama/${model}`
  select.dispatchEvent(new Event('change'))
}

// Sends `text` from the chat box as its keys would (Ctrl+Enter), leaving the focus where it is.
export async function askInPage(text) {
  const box = document.querySelector('[data-testid="chat-textarea"]')
  box.value = text
  box.dispatchEvent(new Event('input'))
  await new Promise((ok) => setTimeout(ok, 50))
  box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }))
}

export const windowPageSource = `${chooseOllamaModel}\n${askInPage}\n`
