import { test } from 'node:test'
import assert from 'node:assert/strict'
import { formatAge, formatBytes, formatLinkDuration, formatRate, meshCounts, onlineRatio } from '../src/lib/format.js'

test('byte sizes switch unit at each power of 1024', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2 - 1, '1024.0 KB'],
    [10 * 1024 ** 2, '10.0 MB'],
    [1024 ** 3, '1.00 GB'],
    [5.5 * 1024 ** 3, '5.50 GB'],
    [-1, '-'],
    ['x', '-'],
    [undefined, '-'],
  ]
  for (const [n, want] of cases) assert.equal(formatBytes(n), want, `formatBytes(${n})`)
  assert.equal(formatRate(2048), '2.0 KB/s')
  assert.equal(formatRate(undefined), '0 B/s')
})

test('link duration leaves out leading zero units and always shows seconds', () => {
  const cases = [
    [0, '0秒'],
    [59, '59秒'],
    [60, '1分钟0秒'],
    [3600, '1小时0分钟0秒'],
    [3661, '1小时1分钟1秒'],
    [86400 + 5, '1天0小时0分钟5秒'],
    [-4, '0秒'],
  ]
  for (const [n, want] of cases) assert.equal(formatLinkDuration(n), want)
})

test('task age in seconds, minutes, hours and days', () => {
  const cases = [
    [0, '0 秒'],
    [59.9, '59 秒'],
    [60, '1 分钟'],
    [3599, '59 分钟'],
    [5400, '1.5 小时'],
    [86400 * 2.25, '2.3 天'],
  ]
  for (const [n, want] of cases) assert.equal(formatAge(n), want)
})

test('online ratio counts members whose status is 在线', () => {
  const list = ['在线', '离线', '在线', '已冻结', '离线'].map((status) => ({ status }))
  assert.equal(onlineRatio(list), '2/5')
  assert.equal(onlineRatio([]), '0/0')
  assert.equal(onlineRatio(null), '0/0')
})

test('device page counts: the pushed device counts in the device mesh, the member list in a network mesh', () => {
  const list = ['在线', '在线', '离线'].map((status) => ({ status }))
  const pushed = { count: '0', sum: '0', nodeId: 'n' } // a network mesh gets no device-count push
  const cases = [
    [pushed, 2, list, { count: '2', sum: '3' }],
    [pushed, 2, [], { count: '0', sum: '0' }],
    [{ count: '4', sum: '9' }, 4, list, { count: '4', sum: '9' }],
    [pushed, 0, list, { count: '0', sum: '0' }],
    [{}, 0, null, { count: undefined, sum: undefined }],
  ]
  for (const [info, state, l, want] of cases) assert.deepEqual(meshCounts(info, state, l), want, `state ${state}`)
})
