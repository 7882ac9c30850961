// The page's transfer queues: per kind one running transfer and a waiting line in order.

export class QueueError extends Error {}

export class TransferQueues {
  constructor() {
    this.kinds = { upload: { running: null, waiting: [] }, download: { running: null, waiting: [] } }
    this.listeners = new Set()
  }

  onChange(fn) {
    this.listeners.add(fn)
    return () => this.listeners.delete(fn)
  }

  changed() {
    for (const fn of this.listeners) fn()
  }

  lane(kind) {
    const l = this.kinds[kind]
    if (!l) throw new QueueError(`未知队列类型: ${kind}`)
    return l
  }

  // Resolves with what `run` resolves once the transfer has had its turn.
  enqueue(kind, id, run) {
    let l
    try {
      l = this.lane(kind)
    } catch (e) {
      return Promise.reject(e)
    }
    if (l.running && l.running.id === id) return Promise.reject(new QueueError(`任务 ${id} 已在传输中`))
    const waiting = l.waiting.find((w) => w.id === id)
    if (waiting) return waiting.done
    const item = { id, run }
    item.done = new Promise((resolve, reject) => {
      item.resolve = resolve
      item.reject = reject
    })
    l.waiting.push(item)
    this.changed()
    this.pump(kind)
    return item.done
  }

  pump(kind) {
    const l = this.kinds[kind]
    if (l.running || l.waiting.length === 0) return
    const item = l.waiting.shift()
    l.running = item
    this.changed()
    let p
    try {
      p = Promise.resolve(item.run())
    } catch (e) {
      p = Promise.reject(e)
    }
    p.then(item.resolve, item.reject).finally(() => {
      l.running = null
      this.changed()
      this.pump(kind)
    })
  }

  cancel(kind, id) {
    const l = this.lane(kind)
    const i = l.waiting.findIndex((w) => w.id === id)
    if (i < 0) return false
    const [item] = l.waiting.splice(i, 1)
    item.reject(new QueueError(`排队中的任务已取消: ${id}`))
    this.changed()
    return true
  }

  moveToHead(kind, id) {
    const l = this.lane(kind)
    const i = l.waiting.findIndex((w) => w.id === id)
    if (i < 0) return false
    const [item] = l.waiting.splice(i, 1)
    l.waiting.unshift(item)
    this.changed()
    return true
  }

  runningId(kind) {
    return this.lane(kind).running?.id ?? null
  }

  waitingIds(kind) {
    return this.lane(kind).waiting.map((w) => w.id)
  }

  isRunning(id) {
    return Object.values(this.kinds).some((l) => l.running?.id === id)
  }

  // Settles once `id` is not running in this page any more.
  async idle(id) {
    for (const l of Object.values(this.kinds)) {
      if (l.running?.id === id) await l.running.done.catch(() => {})
    }
  }
}

// Queue positions of queued tasks per kind: the page's waiting line first, then the disk's
// other queued tasks, oldest first. Returns Map id → position from 1.
export function queuePositions(kind, pageWaiting, diskTasks) {
  const pos = new Map()
  let n = 0
  for (const id of pageWaiting) pos.set(id, ++n)
  const rest = (diskTasks || [])
    .filter((t) => t.kind === kind && t.state === 'queued' && !pos.has(t.id))
    .sort((a, b) => Date.parse(a.createdAt) - Date.parse(b.createdAt))
  for (const t of rest) pos.set(t.id, ++n)
  return pos
}
