// HTTP client of one network disk: every request has its time-out and every failure becomes a
// DiskError.
import { connError, httpError } from './diskerror.js'
import { isLocalAddr } from './address.js'

export const TIMEOUT_MS = 8000
export const CHUNK_TIMEOUT_MS = 120000
export const COMPLETE_TIMEOUT_MS = 30000

export class DiskClient {
  constructor(addr, { fetchFn = (...a) => fetch(...a) } = {}) {
    this.addr = addr
    this.local = isLocalAddr(addr)
    this.fetchFn = fetchFn
  }

  url(path, query) {
    const q = new URLSearchParams()
    for (const [k, v] of Object.entries(query || {})) {
      if (v !== undefined && v !== null && v !== '') q.set(k, String(v))
    }
    const qs = q.toString()
    return `http://${this.addr}${path}${qs ? `?${qs}` : ''}`
  }

  // opts: query, body (JSON unless contentType is given), contentType, timeout, raw (reply as a Blob).
  async request(method, path, opts = {}) {
    const ctl = new AbortController()
    let timedOut = false
    const timer = setTimeout(() => {
      timedOut = true
      ctl.abort()
    }, opts.timeout ?? TIMEOUT_MS)
    const init = { method, signal: ctl.signal, headers: {} }
    if (opts.body !== undefined) {
      if (opts.contentType) {
        init.headers['Content-Type'] = opts.contentType
        init.body = opts.body
      } else {
        init.headers['Content-Type'] = 'application/json'
        init.body = JSON.stringify(opts.body)
      }
    }
    let res
    let payload
    try {
      res = await this.fetchFn(this.url(path, opts.query), init)
      // Chunk bodies stay in the browser's blob store, out of the script heap.
      if (res.ok && opts.raw) payload = await res.blob()
      else payload = res.status === 204 ? undefined : await res.text()
    } catch (e) {
      throw connError({ local: this.local, addr: this.addr, cause: e?.message || String(e), timeout: timedOut })
    } finally {
      clearTimeout(timer)
    }
    if (opts.raw && res.ok) return payload
    let body = null
    if (payload) {
      try {
        body = JSON.parse(payload)
      } catch {
        body = null
      }
    }
    if (!res.ok) throw httpError({ local: this.local, addr: this.addr, status: res.status, body })
    return body ?? undefined
  }

  list(path) {
    return this.request('GET', '/api/files', { query: { path } })
  }
  search(path, q) {
    return this.request('GET', '/api/search', { query: { path, q, limit: 200 } })
  }
  meta(path) {
    return this.request('GET', '/api/file/meta', { query: { path } })
  }
  mkdir(path) {
    return this.request('POST', '/api/mkdir', { query: { path } })
  }
  rename(from, to) {
    return this.request('POST', '/api/rename', { body: { from, to } })
  }
  remove(path) {
    return this.request('DELETE', '/api/file', { query: { path } })
  }
  removeBatch(paths) {
    return this.request('POST', '/api/delete/batch', { body: { paths } })
  }
  permissions() {
    return this.request('GET', '/api/permissions')
  }
  uploadRecords(path) {
    return this.request('GET', '/api/records', { query: { action: 'upload', path, limit: 200 } })
  }
  tasks(kind, state) {
    return this.request('GET', '/api/tasks', { query: { kind, state } })
  }
  pauseTask(id) {
    return this.request('POST', `/api/tasks/${encodeURIComponent(id)}/pause`)
  }
  resumeTask(id) {
    return this.request('POST', `/api/tasks/${encodeURIComponent(id)}/resume`)
  }
  cancelTask(id) {
    return this.request('DELETE', `/api/tasks/${encodeURIComponent(id)}`)
  }
  uploadInit(name, dir, size, chunkSize) {
    return this.request('POST', '/api/upload/init', { body: { name, dir, size, chunkSize } })
  }
  uploadStatus(taskId) {
    return this.request('GET', '/api/upload/status', { query: { taskId } })
  }
  uploadChunk(taskId, index, blob) {
    return this.request('POST', '/api/upload/chunk', {
      query: { taskId, index },
      body: blob,
      contentType: 'application/octet-stream',
      timeout: CHUNK_TIMEOUT_MS,
    })
  }
  uploadComplete(taskId, sha256) {
    return this.request('POST', '/api/upload/complete', {
      query: { taskId },
      body: { sha256, overwrite: true },
      timeout: COMPLETE_TIMEOUT_MS,
    })
  }
  uploadAbort(taskId) {
    return this.request('DELETE', '/api/upload/abort', { query: { taskId } })
  }
  downloadInit(path, chunkSize) {
    return this.request('POST', '/api/download/init', { body: { path, chunkSize } })
  }
  downloadChunk(taskId, index) {
    return this.request('GET', '/api/download/chunk', { query: { taskId, index }, raw: true, timeout: CHUNK_TIMEOUT_MS })
  }
  downloadComplete(taskId) {
    return this.request('POST', '/api/download/complete', { query: { taskId }, timeout: COMPLETE_TIMEOUT_MS })
  }
}
