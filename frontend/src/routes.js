// The route table, apart from the router so that it can be checked without a browser. One
// lazily loaded script per route.
export const routes = [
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
        // The frame alone has nothing in it: its one view is the link view.
        redirect: '/link',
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
  // An address no view answers (a stale bookmark, a typo) shows the home view, never a blank
  // window.
  { path: '/:pathMatch(.*)*', redirect: '/' },
]
