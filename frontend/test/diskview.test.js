import { test } from 'node:test'
import assert from 'node:assert/strict'
import { finishedText, mergeTasks } from '../src/lib/diskview.js'

test('a finished transfer says which disk and folder an upload went to', () => {
  const cases = [
    ['upload', 'a.txt', { remote: false, dir: '' }, 'a.txt 已上传到本机网盘'],
    ['upload', 'a.txt', { remote: false, dir: '/照片/2024/' }, 'a.txt 已上传到本机网盘「照片/2024」'],
    ['upload', 'a.txt', { remote: true, diskName: 'nas', dir: 'docs' }, 'a.txt 已上传到 nas 的网盘「docs」'],
    // The web view writes a download after the hand-off: inside the client its shell says
    // where once the file is whole, so the page claims nothing; a browser shows its own.
    ['download', 'b.bin', { inClient: true }, ''],
    ['download', 'b.bin', { inClient: false }, 'b.bin 已交给浏览器保存'],
  ]
  for (const [kind, name, where, want] of cases) assert.equal(finishedText(kind, name, where), want)
})

test('the tasks tab lists the page\'s running transfers the poll has not shown yet, once', () => {
  const polled = [{ id: 'a', state: 'active' }]
  const cases = [
    [[], [{ id: 'd', state: 'queued' }], ['d']],
    [polled, [{ id: 'a', state: 'queued' }, { id: 'd' }], ['a', 'd']],
    [polled, [], ['a']],
    [undefined, undefined, []],
  ]
  for (const [p, r, want] of cases) assert.deepEqual(mergeTasks(p, r).map((t) => t.id), want)
  assert.equal(mergeTasks(polled, [{ id: 'a', state: 'queued' }])[0].state, 'active')
})
