import { test } from 'node:test'
import assert from 'node:assert/strict'
import { finishedText } from '../src/lib/diskview.js'

test('a finished transfer says which disk and folder an upload went to', () => {
  const cases = [
    ['upload', 'a.txt', { remote: false, dir: '' }, 'a.txt 已上传到本机网盘'],
    ['upload', 'a.txt', { remote: false, dir: '/照片/2024/' }, 'a.txt 已上传到本机网盘「照片/2024」'],
    ['upload', 'a.txt', { remote: true, diskName: 'nas', dir: 'docs' }, 'a.txt 已上传到 nas 的网盘「docs」'],
    ['download', 'b.bin', {}, 'b.bin 下载完成'],
  ]
  for (const [kind, name, where, want] of cases) assert.equal(finishedText(kind, name, where), want)
})
