// Resumable, queued, chunked transfers between the page and one disk.
import { DEFAULT_CHUNK, HASH_LIMIT, bytesOf, chunkCount, chunkLength, missingChunks, pickChunkSize } from './chunks.js'
import { DiskError } from './diskerror.js'
import { Meter } from './meter.js'
import { normalizePath } from './paths.js'
import { sha256OfBlob } from './sha256.js'

const LIVE = new Set(['queued', 'active', 'paused'])
export const DOWNLOAD_WORKERS = 4
// Chunk uploads in flight at once, started in index order. A chunk's request waits mostly on the
// browser reading the file slice and on the disk writing it; a second one in flight keeps both
// busy (bench/ui_disk.mjs). The requests themselves are the same as one at a time.
export const UPLOAD_WINDOW = 2

// Outcome of a transfer that ended without failing.
export const PAUSED = 'paused'
export const DONE = 'done'

function sameSecond(a, b) {
  const x = Date.parse(a)
  const y = Date.parse(b)
  return Number.isFinite(x) && Number.isFinite(y) && Math.floor(x / 1000) === Math.floor(y / 1000)
}

// A chunk is a Blob (from the disk) or an ArrayBuffer.
const byteSize = (part) => (typeof part.size === 'number' ? part.size : part.byteLength)

// The digest reads the file in pieces of this size: chromium reads a 16 MiB slice of a file
// about 1.5× as fast per byte as a 4 MiB one (docs/performance.md); two pieces are held at once.
export const HASH_PIECE = 16 * 1024 * 1024

// The file's digest for the completion, read and hashed one piece at a time beside the uploads,
// in a worker where the page can start one (the page's own thread stays free to send chunks),
// else here. The platform's one-shot digest would hold the whole file in the page twice (the
// read and its copy) and, beside the chunks, is no faster in chromium (bench/ui_ceiling.mjs).
export async function sha256Hex(blob, startWorker = hashWorker) {
  if (blob.size > HASH_LIMIT) return ''
  const worker = startWorker()
  if (worker) {
    try {
      return await hashIn(worker, blob)
    } catch {
      // a worker that cannot load or read leaves the work to this thread
    } finally {
      worker.terminate()
    }
  }
  return sha256OfBlob(blob, HASH_PIECE)
}

function hashWorker() {
  if (typeof Worker !== 'function') return null
  try {
    return new Worker(new URL('./sha256.worker.js', import.meta.url), { type: 'module' })
  } catch {
    return null
  }
}

function hashIn(worker, blob) {
  return new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => (data?.hex ? resolve(data.hex) : reject(new Error(data?.error || 'no digest')))
    worker.onerror = (e) => {
      e.preventDefault?.()
      reject(new Error(e.message || 'worker failed'))
    }
    worker.postMessage({ blob, piece: HASH_PIECE })
  })
}

// Runs `fn(item)` for each item in order, at most `width` at once. The first failure stops the
// taking of more items and is thrown once those under way have settled.
async function inWindow(items, width, fn) {
  let next = 0
  let failed = null
  const worker = async () => {
    while (!failed && next < items.length) {
      const item = items[next++]
      try {
        await fn(item)
      } catch (e) {
        failed = failed || e
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, worker))
  if (failed) throw failed
}

export class Transfers {
  // disk: DiskClient; queues: TransferQueues; save(blob, name) hands a download to the web view.
  constructor(disk, queues, { save = () => {}, now = () => Date.now() } = {}) {
    this.disk = disk
    this.queues = queues
    this.save = save
    this.now = now
    this.active = new Set() // task IDs this page transfers now
    this.files = new Map() // upload task ID → {file, dir, chunkSize}
    this.meters = new Map()
    this.running = new Map() // task ID → the tasks tab's row of a transfer this page runs
  }

  // The rows of the transfers this page runs, for the tasks tab until the disk's table shows them.
  runningTasks() {
    return [...this.running.values()]
  }

  track(id, row) {
    const at = new Date(this.now()).toISOString()
    this.running.set(id, { doneChunks: [], doneBytes: 0, ip: '', createdAt: at, ...row, id, state: 'queued', updatedAt: at })
  }

  started(id) {
    const row = this.running.get(id)
    if (row) this.running.set(id, { ...row, state: 'active' })
  }

  meter(id) {
    let m = this.meters.get(id)
    if (!m) {
      m = new Meter(this.now)
      this.meters.set(id, m)
    }
    return m
  }

  // The source of a task (its `ip`: the address of the caller that created it, as the disk
  // records it) for the row of a transfer this page runs, shown until the disk's table has the
  // task; a small file is done before the next poll, and its row showed no source at all. An init
  // reply carries no address: the disk's task list gives it once, and the page reaches one disk
  // always from the same address.
  async sourceOf(task, kind) {
    if (task.ip) return task.ip
    if (!this.source) {
      try {
        const r = await this.disk.tasks(kind, '')
        this.source = (r?.tasks || []).find((t) => t.id === task.id)?.ip || ''
      } catch {
        // the row shows no source until the disk's table has the task
      }
    }
    return this.source || ''
  }

  async liveTasks(kind) {
    const r = await this.disk.tasks(kind, '')
    return (r?.tasks || []).filter((t) => LIVE.has(t.state) && !this.active.has(t.id))
  }

  // Uploads one picked file into `dir`. Resolves PAUSED or DONE; rejects with the failure.
  async upload(file, dir) {
    const chunkSize = DEFAULT_CHUNK
    const tasks = await this.liveTasks('upload')
    let task = tasks.find(
      (t) => t.kind === 'upload' && t.name === file.name && t.dir === dir && t.size === file.size && t.chunkSize === chunkSize,
    )
    if (!task) {
      const p = await this.disk.uploadInit(file.name, dir, file.size, chunkSize)
      task = { id: p.taskId, chunkSize: p.chunkSize, size: p.size }
    }
    const ip = await this.sourceOf(task, 'upload')
    this.track(task.id, { kind: 'upload', name: file.name, dir, path: dir ? `${dir}/${file.name}` : file.name, size: file.size, chunkSize, ip })
    this.active.add(task.id)
    this.files.set(task.id, { file, dir, chunkSize })
    return this.queueUpload(task.id)
  }

  queueUpload(id) {
    this.active.add(id)
    return this.queues
      .enqueue('upload', id, () => this.runUpload(id))
      .finally(() => {
        this.active.delete(id)
        this.running.delete(id)
      })
  }

  async runUpload(id) {
    const { file, chunkSize: fallback } = this.files.get(id)
    this.started(id)
    let missingSeen = false
    try {
      await this.disk.resumeTask(id)
      const st = await this.disk.uploadStatus(id)
      const chunkSize = pickChunkSize(st?.progress?.chunkSize, fallback)
      const count = chunkCount(file.size, chunkSize)
      const received = st?.receivedChunks || []
      const m = this.meter(id)
      m.set(bytesOf(received, file.size, chunkSize))
      // Blob slices: the browser reads each chunk from the file as it sends it.
      const send = (indexes) =>
        inWindow(indexes, UPLOAD_WINDOW, async (i) => {
          const start = i * chunkSize
          const part = file.slice(start, start + chunkLength(i, file.size, chunkSize, count))
          await this.disk.uploadChunk(id, i, part)
          m.add(part.size)
        })
      // The digest reads the file while the chunks travel.
      const digest = sha256Hex(file)
      digest.catch(() => {})
      await send(missingChunks(received, count))
      const sha = await digest
      try {
        await this.disk.uploadComplete(id, sha)
      } catch (e) {
        if (!(e instanceof DiskError) || e.kind !== 'incomplete') throw e
        missingSeen = true
        await send(e.missing)
        await this.disk.uploadComplete(id, sha)
      }
      this.files.delete(id)
      return DONE
    } catch (e) {
      if (e instanceof DiskError && e.kind === 'incomplete') missingSeen = true
      if (await this.isPaused(e, 'upload', id)) return PAUSED
      if (!missingSeen) {
        this.files.delete(id)
        await this.disk.uploadAbort(id).catch(() => {})
      }
      throw e
    }
  }

  async isPaused(e, kind, id) {
    if (e instanceof DiskError && e.kind === 'inactive' && e.state === 'paused') return true
    try {
      const r = await this.disk.tasks(kind, 'paused')
      return (r?.tasks || []).some((t) => t.id === id)
    } catch {
      return false
    }
  }

  // Downloads one remote file. Resolves PAUSED or DONE; rejects with the failure.
  async download(path, name) {
    const chunkSize = DEFAULT_CHUNK
    const meta = await this.disk.meta(path)
    if (meta?.isDir) throw new Error(`远端 ${path} 是目录,不能下载`)
    const want = normalizePath(path)
    const tasks = await this.liveTasks('download')
    let task = tasks.find(
      (t) =>
        t.kind === 'download' &&
        normalizePath(t.path) === want &&
        t.size === meta.size &&
        t.chunkSize === chunkSize &&
        sameSecond(t.modTime, meta.modTime),
    )
    if (task) await this.disk.resumeTask(task.id)
    else task = await this.disk.downloadInit(path, chunkSize).then((p) => ({ ...p, id: p.taskId }))
    const id = task.id
    const ip = await this.sourceOf(task, 'download')
    this.track(id, { kind: 'download', name: meta.name ?? name, dir: task.dir ?? '', path: want, size: meta.size, chunkSize: task.chunkSize ?? chunkSize, totalChunks: task.totalChunks, ip })
    this.active.add(id)
    return this.queues
      .enqueue('download', id, () => this.runDownload(task, name))
      .finally(() => {
        this.active.delete(id)
        this.running.delete(id)
      })
  }

  async runDownload(task, name) {
    const id = task.id
    this.started(id)
    try {
      const size = task.size
      const chunkSize = pickChunkSize(task.chunkSize)
      const count = task.totalChunks > 0 ? task.totalChunks : chunkCount(size, chunkSize)
      await this.disk.resumeTask(id)
      const m = this.meter(id)
      m.set(0)
      const parts = new Array(count)
      await inWindow([...Array(count).keys()], DOWNLOAD_WORKERS, async (i) => {
        const part = await this.disk.downloadChunk(id, i)
        const got = byteSize(part)
        const expected = chunkLength(i, size, chunkSize, count)
        if (got !== expected) throw new Error(`分片 ${i} 不完整:得到 ${got} 字节,应为 ${expected}`)
        parts[i] = part
        m.add(got)
      })
      let joined = 0
      for (let i = 0; i < count; i++) {
        if (!parts[i]) throw new Error(`缺少分片 ${i}`)
        joined += byteSize(parts[i])
      }
      if (size > 0 && joined !== size) throw new Error(`合并后 ${joined} 字节,应为 ${size}`)
      await this.disk.downloadComplete(id)
      // One Blob of the parts: no second whole copy in the script heap.
      this.save(new Blob(parts), name)
      return DONE
    } catch (e) {
      if (await this.isPaused(e, 'download', id)) return PAUSED
      throw e
    }
  }

  // Continues a task from the tasks tab.
  async continueTask(task) {
    await this.queues.idle(task.id)
    if (task.kind === 'download') {
      const r = await this.disk.tasks('download', '')
      const t = (r?.tasks || []).find((x) => x.id === task.id)
      if (!t) throw new Error(`任务 ${task.id} 已不在服务端任务表里(可能已完成或被取消)`)
      return this.download(t.path, t.name)
    }
    if (!this.files.has(task.id)) {
      throw new Error(
        '本机已没有这个上传任务的源文件(页面刷新过,或任务由其它设备发起),无法继续;可取消任务后重新选择文件上传',
      )
    }
    return this.queueUpload(task.id)
  }
}
