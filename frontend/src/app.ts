// The app proper, loaded by main.ts once the window shows index.html's static frame.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { registerDirectives } from './lib/directives'
import { useMcpServersStore } from './stores/mcpServers'
import { useProjectStore } from './stores/project'
import { useAgentStore } from './stores/agent'
import { useThemeStore } from './stores/theme'

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)
app.use(createAppRouter())

// Back-end events the stores follow for the page's whole life.
const eventStores = [useMcpServersStore(), useProjectStore(), useAgentStore()]
for (const store of eventStores) store.initializeEventListeners()
function eventCleanup(): void {
  for (const store of eventStores) store.cleanupEventListeners()
}
window.addEventListener('pagehide', eventCleanup)
app.provide('eventCleanup', eventCleanup)

registerDirectives(app)
useThemeStore().initTheme()

app.mount('#app')
