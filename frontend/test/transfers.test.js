import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { Transfers, DONE, PAUSED, UPLOAD_WINDOW, sha256Hex } from '../src/lib/transfers.js'
import { TransferQueues } from '../src/lib/queue.js'
import { httpError } from '../src/lib/diskerror.js'
import { chunkCount, chunkLength } from '../src/lib/chunks.js'
import { normalizePath } from '../src/lib/paths.js'

const MiB = 1024 * 1024
const bytes = (n, seed = 1) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff)

// An in-memory disk speaking the task protocol the page uses; `hooks` inject faults.
class FakeDisk {
  constructor(hooks = {}) {
    this.table = new Map()
    this.files = new Map()
    this.chunks = new Map()
    this.log = []
    this.hooks = hooks
    this.n = 0
    this.caller = '127.0.0.1' // the address the disk records as the source of the tasks it creates
  }
  fail(status, body) {
    throw httpError({ local: true, addr: '127.0.0.1:1', status, body })
  }
  async tasks_(kind, state) {
    return [...this.table.values()].filter((t) => (!kind || t.kind === kind) && (!state || t.state === state))
  }
  async tasks(kind, state) {
    return { tasks: (await this.tasks_(kind, state)).map((t) => ({ ...t })) }
  }
  async resumeTask(id) {
    this.log.push(['resume', id])
    this.table.get(id).state = 'active'
  }
  async uploadInit(name, dir, size, chunkSize) {
    const id = `t${++this.n}`
    this.table.set(id, { id, kind: 'upload', state: 'queued', name, dir, size, chunkSize, totalChunks: chunkCount(size, chunkSize), doneChunks: [], doneBytes: 0, ip: this.caller, createdAt: new Date().toISOString() })
    this.chunks.set(id, new Map())
    return { taskId: id, size, chunkSize }
  }
  async uploadStatus(id) {
    const t = this.table.get(id)
    return { progress: { chunkSize: t.chunkSize }, receivedChunks: [...this.chunks.get(id).keys()] }
  }
  async uploadChunk(id, i, blob) {
    this.log.push(['chunk', id, i])
    this.hooks.onChunk?.(this, id, i)
    const t = this.table.get(id)
    if (t.state === 'paused') this.fail(409, { error: 'task is paused', state: 'paused' })
    this.chunks.get(id).set(i, new Uint8Array(await blob.arrayBuffer()))
  }
  async uploadComplete(id, sha) {
    this.log.push(['complete', id, sha])
    this.hooks.onComplete?.(this, id)
    const t = this.table.get(id)
    const have = this.chunks.get(id)
    const missing = []
    for (let i = 0; i < t.totalChunks; i++) if (!have.has(i)) missing.push(i)
    if (missing.length) this.fail(409, { error: 'missing chunks', missing })
    const parts = [...Array(t.totalChunks).keys()].map((i) => have.get(i))
    this.files.set(t.dir ? `${t.dir}/${t.name}` : t.name, Buffer.concat(parts))
    this.table.delete(id)
  }
  async uploadAbort(id) {
    this.log.push(['abort', id])
    this.table.delete(id)
  }
  async meta(path) {
    const f = this.files.get(path)
    if (!f) this.fail(404, { error: 'not found' })
    return { isDir: false, size: f.length, modTime: '2026-01-01T00:00:00Z' }
  }
  async downloadInit(path, chunkSize) {
    const f = this.files.get(path)
    const id = `d${++this.n}`
    this.table.set(id, { id, kind: 'download', state: 'queued', path, name: path, size: f.length, chunkSize, totalChunks: chunkCount(f.length, chunkSize), ip: this.caller, modTime: '2026-01-01T00:00:00Z' })
    return { taskId: id, size: f.length, chunkSize, totalChunks: chunkCount(f.length, chunkSize) }
  }
  async downloadChunk(id, i) {
    this.log.push(['get', id, i])
    const t = this.table.get(id)
    if (this.hooks.gone) this.fail(409, { error: 'source changed', state: 'gone' })
    const f = this.files.get(normalizePath(t.path))
    const start = i * t.chunkSize
    const len = this.hooks.short === i ? 10 : chunkLength(i, f.length, t.chunkSize)
    return f.buffer.slice(f.byteOffset + start, f.byteOffset + start + len)
  }
  async downloadComplete(id) {
    this.log.push(['done', id])
    this.table.delete(id)
  }
}

function file(data, name = 'a.bin') {
  return new File([data], name)
}

test('an upload sends every chunk and completes with the SHA-256', async () => {
  const disk = new FakeDisk()
  const t = new Transfers(disk, new TransferQueues())
  const data = bytes(9 * MiB)
  assert.equal(await t.upload(file(data), 'docs'), DONE)
  assert.ok(disk.files.get('docs/a.bin').equals(Buffer.from(data)))
  const sent = disk.log.filter((l) => l[0] === 'chunk').map((l) => l[2])
  assert.deepEqual(sent, [0, 1, 2])
  const sha = disk.log.find((l) => l[0] === 'complete')[2]
  assert.equal(sha, createHash('sha256').update(data).digest('hex'))
  assert.equal(t.active.size, 0)
})

test('the upload digest: a worker that cannot load or read leaves the hashing to the page', async () => {
  const data = bytes(4 * MiB + 3)
  const want = createHash('sha256').update(data).digest('hex')
  const ended = []
  const worker = (reply) => () => ({
    postMessage() {
      setTimeout(() => reply(this))
    },
    terminate() {
      ended.push(true)
    },
  })
  const cases = [
    ['no worker', () => null],
    ['load error', worker((w) => w.onerror({ message: 'module not found', preventDefault() {} }))],
    ['read error', worker((w) => w.onmessage({ data: { error: 'NotReadableError' } }))],
  ]
  for (const [name, start] of cases) assert.equal(await sha256Hex(new Blob([data]), start), want, name)
  assert.equal(ended.length, 2)
  // Above the limit no digest is sent at all.
  assert.equal(await sha256Hex({ size: 256 * MiB + 1 }, () => assert.fail('started a worker')), '')
})

test('chunk uploads: at most UPLOAD_WINDOW in flight, started in order; a failure starts no more', async () => {
  class Slow extends FakeDisk {
    async uploadChunk(id, i, blob) {
      ;(this.starts ||= []).push(i)
      this.inFlight = (this.inFlight || 0) + 1
      this.peak = Math.max(this.peak || 0, this.inFlight)
      try {
        if (this.failAt === i) this.fail(500, { error: 'disk full' })
        await new Promise((r) => setTimeout(r, 5))
        return await super.uploadChunk(id, i, blob)
      } finally {
        this.inFlight--
      }
    }
  }
  const disk = new Slow()
  assert.equal(await new Transfers(disk, new TransferQueues()).upload(file(bytes(21 * MiB)), ''), DONE)
  assert.deepEqual(disk.starts, [0, 1, 2, 3, 4, 5])
  assert.equal(disk.peak, UPLOAD_WINDOW)

  const failing = new Slow()
  failing.failAt = 1
  await assert.rejects(new Transfers(failing, new TransferQueues()).upload(file(bytes(21 * MiB)), ''), /disk full/)
  assert.deepEqual(failing.starts, [0, 1])
  assert.equal(failing.inFlight, 0, 'the abort comes after the chunks under way settled')
  assert.deepEqual(failing.log.at(-1), ['abort', 't1'])
})

test('a paused upload resumes without resending the chunks the disk holds', async () => {
  const disk = new FakeDisk({
    onChunk: (d, id, i) => {
      if (i === 1 && !d.paused) {
        d.paused = true
        d.table.get(id).state = 'paused'
      }
    },
  })
  const t = new Transfers(disk, new TransferQueues())
  const f = file(bytes(10 * MiB))
  assert.equal(await t.upload(f, ''), PAUSED)
  assert.ok(t.files.has('t1'), 'the picked file stays remembered for 继续')
  disk.log.length = 0
  const task = (await disk.tasks('upload', '')).tasks[0]
  assert.equal(await t.continueTask(task), DONE)
  assert.deepEqual(disk.log.filter((l) => l[0] === 'chunk').map((l) => l[2]), [1, 2])
  assert.equal(disk.files.get('a.bin').length, 10 * MiB)
})

test('missing chunks at completion are sent once more; a second incomplete fails without abort', async () => {
  let drops = 0
  const disk = new FakeDisk({
    onComplete: (d, id) => {
      if (drops++ < 1) d.chunks.get(id).delete(1)
    },
  })
  const t = new Transfers(disk, new TransferQueues())
  assert.equal(await t.upload(file(bytes(9 * MiB)), ''), DONE)
  assert.deepEqual(disk.log.filter((l) => l[0] === 'chunk').map((l) => l[2]), [0, 1, 2, 1])

  const stubborn = new FakeDisk({ onComplete: (d, id) => d.chunks.get(id).delete(0) })
  const t2 = new Transfers(stubborn, new TransferQueues())
  await assert.rejects(t2.upload(file(bytes(5 * MiB)), ''), /缺少 1 个分片\(下标 0\)/)
  assert.equal(stubborn.log.some((l) => l[0] === 'abort'), false)
  assert.ok(t2.files.has('t1'))
})

test('a failed upload aborts its task on the disk', async () => {
  const disk = new FakeDisk({ onChunk: (d) => d.fail(500, { error: 'internal error' }) })
  const t = new Transfers(disk, new TransferQueues())
  await assert.rejects(t.upload(file(bytes(100)), ''), /internal error/)
  assert.deepEqual(disk.log.at(-1), ['abort', 't1'])
  assert.equal(t.files.size, 0)
})

test('a second upload of the same file while the first runs makes a second task queued behind it', async () => {
  const disk = new FakeDisk()
  const t = new Transfers(disk, new TransferQueues())
  const f = file(bytes(MiB))
  const [a, b] = await Promise.all([t.upload(f, ''), t.upload(f, '')])
  assert.deepEqual([a, b], [DONE, DONE])
  assert.deepEqual(disk.log.filter((l) => l[0] === 'complete').map((l) => l[1]), ['t1', 't2'])
})

test('downloads: exact chunk lengths, a short chunk and a changed source fail', async () => {
  const data = Buffer.from(bytes(10 * MiB, 7))
  const saved = []
  const disk = new FakeDisk()
  disk.files.set('x/big.bin', data)
  const t = new Transfers(disk, new TransferQueues(), { save: (blob, name) => saved.push([blob, name]) })
  assert.equal(await t.download('x/big.bin', 'big.bin'), DONE)
  const [blob, name] = saved[0]
  assert.equal(name, 'big.bin')
  assert.ok(Buffer.from(await blob.arrayBuffer()).equals(data))
  assert.deepEqual(disk.log.filter((l) => l[0] === 'get').map((l) => l[2]).sort(), [0, 1, 2])

  const short = new FakeDisk({ short: 2 })
  short.files.set('big.bin', data)
  await assert.rejects(
    new Transfers(short, new TransferQueues()).download('big.bin', 'big.bin'),
    new RegExp(`分片 2 不完整:得到 10 字节,应为 ${2 * MiB}`),
  )
  assert.equal(short.log.some((l) => l[0] === 'done'), false)

  const gone = new FakeDisk({ gone: true })
  gone.files.set('big.bin', data)
  await assert.rejects(new Transfers(gone, new TransferQueues()).download('big.bin', 'big.bin'), /对方文件已变更,任务已失效/)
})

// The tasks tab lists what the page runs from the task's creation, whatever the disk's table
// said when it was last polled, and drops it when the transfer ends.
// The row carries the task's source as the disk records it (the tasks tab's 来源), learned from
// the disk's table once; a resumed task keeps the source it was created with.
test('a running transfer has its row from init to its end, with its source', async () => {
  const seen = []
  const disk = new FakeDisk({ onChunk: (_, id) => seen.push(t.runningTasks().map((r) => [r.id, r.kind, r.state, r.name, r.ip])) })
  disk.files.set('x/big.bin', Buffer.from(bytes(5 * MiB)))
  const origGet = disk.downloadChunk.bind(disk)
  disk.downloadChunk = async (id, i) => {
    seen.push(t.runningTasks().map((r) => [r.id, r.kind, r.state, r.path, r.size, r.ip]))
    return origGet(id, i)
  }
  const t = new Transfers(disk, new TransferQueues())
  const run = t.download('x/big.bin', 'big.bin')
  await new Promise((r) => setImmediate(r))
  assert.equal(await run, DONE)
  assert.deepEqual(seen[0], [['d1', 'download', 'active', 'x/big.bin', 5 * MiB, '127.0.0.1']])
  assert.deepEqual(t.runningTasks(), [])
  assert.equal(await t.upload(file(bytes(10)), 'docs'), DONE)
  assert.deepEqual(seen.at(-1), [['t2', 'upload', 'active', 'a.bin', '127.0.0.1']])
  assert.deepEqual(t.runningTasks(), [])

  // A paused upload another address started: resumed here, its row keeps that source.
  await disk.uploadInit('a.bin', 'docs', 10, 4 * MiB)
  disk.table.get('t3').state = 'paused'
  disk.table.get('t3').ip = '10.26.0.2'
  disk.caller = '10.26.0.9'
  assert.equal(await t.upload(file(bytes(10)), 'docs'), DONE)
  assert.deepEqual(seen.at(-1), [['t3', 'upload', 'active', 'a.bin', '10.26.0.2']])
})

test('a download resumes the live task of the same path, size, chunk size and time', async () => {
  const disk = new FakeDisk()
  disk.files.set('a/b.bin', Buffer.from(bytes(MiB)))
  await disk.downloadInit('a/b.bin', 4 * MiB)
  disk.table.get('d1').state = 'paused'
  disk.table.get('d1').path = '/a/./b.bin'
  const t = new Transfers(disk, new TransferQueues())
  assert.equal(await t.download('a/b.bin', 'b.bin'), DONE)
  assert.deepEqual(disk.log.filter((l) => l[0] === 'done'), [['done', 'd1']])
})
