import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createMemoryHistory, createRouter } from 'vue-router'
import { routes } from '../src/routes.js'

// The table with every view replaced by an empty one: navigation loads no view script.
const stub = { render: () => null }
const withStubs = (list) =>
  list.map((r) => ({ ...r, ...(r.component ? { component: stub } : {}), ...(r.children ? { children: withStubs(r.children) } : {}) }))

test('routes: unknown addresses and the bare frame land on the home view, known ones stay', async () => {
  const cases = [
    ['/', '/link', 'link'],
    ['/no-such-route', '/link', 'link'],
    ['/a/b/c?x=1', '/link', 'link'],
    ['/layout', '/link', 'link'],
    ['/link', '/link', 'link'],
    ['/admin', '/admin', 'admin'],
    ['/netdisk', '/netdisk', 'netdisk'],
    ['/upload', '/upload', 'upload'],
    ['/settings', '/settings', 'settings'],
  ]
  for (const [from, path, name] of cases) {
    const router = createRouter({ history: createMemoryHistory(), routes: withStubs(routes) })
    await router.push(from)
    assert.equal(router.currentRoute.value.path, path, from)
    assert.equal(router.currentRoute.value.name, name, from)
    // Every address shows a view: the last record matched has one.
    const matched = router.currentRoute.value.matched
    assert.ok(matched.length > 0 && matched.at(-1).components?.default, from)
  }
})
