import { createRouter, createWebHashHistory } from 'vue-router'

// One lazily loaded script per route.
const routes = [
  {
    path: '/',
    name: 'main',
    component: () => import('./views/main.vue'),
    redirect: '/link',
    children: [
      {
        path: 'layout',
        name: 'layout',
        component: () => import('./views/layout.vue'),
        children: [{ path: '/link', name: 'link', component: () => import('./views/link.vue') }],
      },
      { path: '/admin', name: 'admin', component: () => import('./views/admin.vue') },
      { path: '/nat', name: 'nat', component: () => import('./views/nat.vue') },
      { path: '/device', name: 'device', component: () => import('./views/device.vue') },
      { path: '/netdisk', name: 'netdisk', component: () => import('./views/netdisk.vue') },
    ],
  },
  { path: '/upload', name: 'upload', component: () => import('./views/upload.vue') },
  { path: '/settings', name: 'settings', component: () => import('./views/settings.vue') },
]

export const router = createRouter({ history: createWebHashHistory(), routes })
