import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, readdirSync } from 'node:fs'
import { join, relative } from 'node:path'
import iconSet from '@arco-design/web-vue/es/icon/arco-vue-icon.js'

const SRC = new URL('../src/', import.meta.url).pathname

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
    d.isDirectory() ? sources(join(dir, d.name)) : /\.(vue|js)$/.test(d.name) ? [join(dir, d.name)] : [],
  )
}

// The names the plugin registers ("IconFileAudio"), as the templates write them ("icon-file-audio").
const known = new Set(
  Object.values(iconSet)
    .map((c) => c?.name)
    .filter((n) => typeof n === 'string' && n.startsWith('Icon'))
    .map((n) => n.replace(/[A-Z]/g, (c, i) => (i ? '-' : '') + c.toLowerCase())),
)

// Every icon a page names: as a tag (<icon-x />) or as a text handed to <component :is>.
function iconNames(text) {
  const names = new Set()
  for (const m of text.matchAll(/<(icon-[a-z0-9-]+)/g)) names.add(m[1])
  for (const m of text.matchAll(/['"`](icon-[a-z0-9-]+)['"`]/g)) names.add(m[1])
  return names
}

test('the icon names are read from tags and from texts', () => {
  const names = iconNames(`<icon-menu :size="20" /> { icon: 'icon-link' } :is="\`icon-x\`" class="icon-only-a-class x"`)
  assert.deepEqual([...names].sort(), ['icon-link', 'icon-menu', 'icon-x'])
  assert.ok(known.has('icon-file-audio') && known.has('icon-folder'), 'the set is read')
})

test('every icon the pages use is in the icon set', () => {
  const missing = []
  for (const file of sources(SRC)) {
    for (const name of iconNames(readFileSync(file, 'utf8'))) {
      if (!known.has(name)) missing.push(`${relative(SRC, file)}: ${name}`)
    }
  }
  assert.deepEqual(missing, [])
})
