// Every failed disk request becomes one DiskError with a kind and the text the user sees.

export const ACTION_LABELS = {
  upload: '上传',
  download: '下载',
  delete: '删除',
  move: '移动',
  mkdir: '新建目录',
  rename: '重命名',
  restore: '恢复',
  purge: '彻底删除',
}

export function actionLabel(action) {
  return ACTION_LABELS[action] ?? action
}

export class DiskError extends Error {
  constructor({ kind, status = 0, action = '', state = '', missing = null, message, addr = '' }) {
    super(message)
    this.name = 'DiskError'
    this.kind = kind
    this.status = status
    this.action = action
    this.state = state
    this.missing = missing
    this.addr = addr
  }
}

function diskText(status, body) {
  if (body && typeof body === 'object') {
    if (body.error) return String(body.error)
    if (body.message) return String(body.message)
  }
  return `HTTP ${status}`
}

export function missingText(missing) {
  const head = missing.slice(0, 8).join(', ')
  return `缺少 ${missing.length} 个分片(下标 ${head}${missing.length > 8 ? ' …' : ''})`
}

// A network failure or a time-out: `cause` is the browser's text, `timeout` marks a time-out.
export function connError({ local, addr, cause, timeout }) {
  const message = local
    ? `本机网盘服务不可达: ${timeout ? '请求超时' : cause}`
    : `无法连接对端网盘 ${addr}:对方可能已离线、已关闭网盘共享,或其 Windows 防火墙拦截了入站连接`
  return new DiskError({ kind: 'conn', message, addr })
}

// A reply with an error status; `body` is its JSON (or null when it was not JSON).
export function httpError({ local, addr, status, body }) {
  const b = body && typeof body === 'object' ? body : {}
  const action = typeof b.action === 'string' ? b.action : ''
  const state = typeof b.state === 'string' ? b.state : ''
  const missing = Array.isArray(b.missing) ? b.missing : null
  const base = { status, action, state, missing, addr }
  const text = diskText(status, body)
  if (status === 403) {
    if (action) return new DiskError({ ...base, kind: 'permission', message: `对方关闭了「${actionLabel(action)}」权限` })
    if (local) return new DiskError({ ...base, kind: 'permission', message: text })
    return new DiskError({ ...base, kind: 'offline-share', message: '对方已关闭网盘共享(在对方的 设置 → 网盘共享 中重新开启)' })
  }
  if (status === 409) {
    if (state === 'gone') return new DiskError({ ...base, kind: 'gone', message: '对方文件已变更,任务已失效' })
    if (state === 'queued' || state === 'paused') return new DiskError({ ...base, kind: 'inactive', message: text })
    if (missing) return new DiskError({ ...base, kind: 'incomplete', message: missingText(missing) })
    return new DiskError({ ...base, kind: 'conflict', message: text })
  }
  if (status === 404) return new DiskError({ ...base, kind: 'not-found', message: text })
  // The disk keeps a floor of free space, and caps a member's pending uploads and connections.
  if (status === 507) return new DiskError({ ...base, kind: 'full', message: `${local ? '本机' : '对方'}网盘所在磁盘空间不足` })
  if (status === 429) return new DiskError({ ...base, kind: 'busy', message: '未完成的上传任务过多,请先完成或取消部分任务' })
  if (status === 503 && text === 'too many connections')
    return new DiskError({ ...base, kind: 'busy', message: '对方网盘连接过多,请稍后再试' })
  if (status >= 500) return new DiskError({ ...base, kind: 'server', message: text })
  return new DiskError({ ...base, kind: 'bad-request', message: text })
}
