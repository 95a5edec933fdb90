// The page's side of the boundary with the back end.
import { bindingsRoot } from './call'
import type { Backend } from './backend'
import { DesktopBackend } from './desktopBackend'
import { VirtualBackend } from './virtualBackend'

let backend: Backend | undefined

// One back-end object per page: the adapter over the bound services inside the window, the
// demo back end in a plain browser.
export function getBackend(): Backend {
  if (!backend) {
    if (bindingsRoot()?.cmd) {
      backend = new DesktopBackend()
    } else {
      console.warn('Tolvar: no bound services in this page; using the demo back end')
      backend = new VirtualBackend()
    }
  }
  return backend
}

// For tests that install or remove the bindings between cases.
export function resetBackendForTests(): void {
  backend = undefined
}

export { eventBus } from './eventBus'
export type * from './backend'
export * from './models'
