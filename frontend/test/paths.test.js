import { test } from 'node:test'
import assert from 'node:assert/strict'
import { baseName, crumbs, entryKind, joinPath, normalizePath } from '../src/lib/paths.js'

test('normalised paths compare tasks with the remote path', () => {
  const cases = [
    ['', '.'],
    ['/', '.'],
    ['a/b/', 'a/b'],
    ['\\a\\b\\c.txt', 'a/b/c.txt'],
    ['./a/./b', 'a/b'],
    ['a/../b', 'b'],
    ['../../x', 'x'],
    ['a/b/../..', '.'],
    ['//a//b//', 'a/b'],
  ]
  for (const [p, want] of cases) assert.equal(normalizePath(p), want, `normalizePath(${p})`)
})

test('joins, base names and crumbs', () => {
  assert.equal(joinPath('', 'a.txt'), 'a.txt')
  assert.equal(joinPath('docs/', 'a.txt'), 'docs/a.txt')
  assert.equal(baseName('C:\\Users\\me\\report.pdf'), 'report.pdf')
  assert.equal(baseName('/home/me/photo.png'), 'photo.png')
  assert.deepEqual(crumbs('网盘', 'a/b'), [
    { label: '网盘', path: '' },
    { label: 'a', path: 'a' },
    { label: 'b', path: 'a/b' },
  ])
})

test('icons by type', () => {
  const cases = [
    [{ name: 'x', isDir: true }, 'folder'],
    [{ name: 'A.JPEG' }, 'image'],
    [{ name: 'b.tar' }, 'archive'],
    [{ name: 'c.mkv' }, 'video'],
    [{ name: 'd.flac' }, 'audio'],
    [{ name: 'README' }, 'file'],
    [{ name: 'e.pdf' }, 'file'],
  ]
  for (const [e, want] of cases) assert.equal(entryKind(e), want, e.name)
})
