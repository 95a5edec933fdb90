import { createRouter, createWebHashHistory } from 'vue-router'
import IndexPage from './pages/IndexPage.vue'

export const routes = [
  { path: '/', name: 'index', component: IndexPage },
  { path: '/settings', name: 'settings', component: () => import('./pages/SettingsRoute.vue') },
  { path: '/mcp-config', name: 'mcp-config', component: () => import('./pages/McpConfigRoute.vue') },
  { path: '/style-guide', name: 'style-guide', component: () => import('./pages/StyleGuide.vue') },
]

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}
