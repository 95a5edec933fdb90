// Steps that scripts run in the window's page take (the window's probe runs them:
// TOLVAR_WINDOW_PROBE_SCRIPT). Their source goes before the script that calls them.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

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

// Starts the program, in a base folder of its own, with `pageScript(...args)` run in its
// window's page after the steps above. Gives the probe's lines so far, the program's process
// and a stop that ends it and removes the folder.
export function startWithPageScript(tolvar, name, pageScript, args) {
  const work = mkdtempSync(join(tmpdir(), `tolvar-${name}-`))
  const probe = join(work, 'probe')
  const script = join(work, 'page.js')
  writeFileSync(script, `${windowPageSource}(${pageScript})(${args.map((a) => JSON.stringify(a)).join(', ')});\n`)
  const child = spawn(tolvar, [], {
    env: { ...process.env, TOLVAR_BASE_FOLDER: join(work, 'base'), TOLVAR_WINDOW_PROBE: probe, TOLVAR_WINDOW_PROBE_PASSIVE: '1', TOLVAR_WINDOW_PROBE_SCRIPT: script },
    stdio: 'ignore',
  })
  const lines = () => (existsSync(probe) ? readFileSync(probe, 'utf8').split('\n') : [])
  const stop = async () => {
    child.kill('SIGTERM')
    await new Promise((ok) => (child.exitCode !== null || child.signalCode !== null ? ok() : child.once('exit', ok)))
    rmSync(work, { recursive: true, force: true })
  }
  return { child, lines, stop }
}
