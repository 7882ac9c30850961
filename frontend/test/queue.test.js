import { test } from 'node:test'
import assert from 'node:assert/strict'
import { TransferQueues, queuePositions } from '../src/lib/queue.js'

function gate() {
  let open
  const p = new Promise((r) => (open = r))
  return { p, open }
}

test('one transfer runs per kind; waiters start in order, head moves and cancels', async () => {
  const q = new TransferQueues()
  const order = []
  const g = gate()
  const a = q.enqueue('upload', 'a', async () => {
    order.push('a')
    await g.p
    return 'A'
  })
  const b = q.enqueue('upload', 'b', async () => order.push('b'))
  const c = q.enqueue('upload', 'c', async () => order.push('c'))
  const d = q.enqueue('upload', 'd', async () => order.push('d'))
  const dl = q.enqueue('download', 'x', async () => order.push('x'))
  assert.equal(q.enqueue('upload', 'b', async () => order.push('b2')), b, 'queueing a waiting ID returns its completion')
  await assert.rejects(q.enqueue('upload', 'a', async () => {}), /任务 a 已在传输中/)
  await assert.rejects(q.enqueue('sync', 'z', async () => {}), /未知队列类型: sync/)
  assert.deepEqual(q.waitingIds('upload'), ['b', 'c', 'd'])
  assert.equal(q.moveToHead('upload', 'd'), true)
  assert.equal(q.cancel('upload', 'c'), true)
  await assert.rejects(c, /排队中的任务已取消: c/)
  await dl
  g.open()
  assert.equal(await a, 'A')
  await Promise.all([b, d])
  assert.deepEqual(order, ['a', 'x', 'd', 'b'])
  assert.equal(q.runningId('upload'), null)
})

test('a failing transfer still lets the next one start', async () => {
  const q = new TransferQueues()
  let changes = 0
  q.onChange(() => changes++)
  const a = q.enqueue('download', 'a', async () => {
    throw new Error('boom')
  })
  const b = q.enqueue('download', 'b', async () => 'ok')
  await assert.rejects(a, /boom/)
  assert.equal(await b, 'ok')
  assert.ok(changes >= 4)
})

test('queue positions: page waiters first, then the disk queued tasks oldest first', () => {
  const tasks = [
    { id: 'n', kind: 'upload', state: 'queued', createdAt: '2026-01-01T00:00:09Z' },
    { id: 'o', kind: 'upload', state: 'queued', createdAt: '2026-01-01T00:00:01Z' },
    { id: 'p', kind: 'upload', state: 'queued', createdAt: '2026-01-01T00:00:05Z' },
    { id: 'r', kind: 'upload', state: 'active', createdAt: '2026-01-01T00:00:00Z' },
    { id: 'd', kind: 'download', state: 'queued', createdAt: '2026-01-01T00:00:00Z' },
  ]
  const pos = queuePositions('upload', ['p'], tasks)
  assert.deepEqual([...pos], [
    ['p', 1],
    ['o', 2],
    ['n', 3],
  ])
})
