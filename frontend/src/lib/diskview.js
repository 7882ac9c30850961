// What the disk page shows for records and tasks.
import { formatBytes } from './format.js'
import { normalizePath } from './paths.js'

// Path → ip of the newest upload record of that path.
export function uploadSources(records) {
  const best = new Map()
  for (const r of records || []) {
    const p = normalizePath(r.path)
    const ts = Date.parse(r.ts) || 0
    const cur = best.get(p)
    if (!cur || ts > cur.ts) best.set(p, { ts, ip: r.ip })
  }
  return new Map([...best].map(([p, v]) => [p, v.ip]))
}

export function taskStateText(task, position) {
  switch (task.state) {
    case 'queued':
      return position ? `排队中(第 ${position} 位)` : '排队中'
    case 'active':
      return '传输中'
    case 'paused':
      return '已暂停'
    case 'gone':
      return '已失效'
    default:
      return String(task.state ?? '')
  }
}

export function taskName(task) {
  return task.dir ? `${task.name}/${task.dir}` : task.name
}

// Percentage (0-100) and the "done/size" text of a task; `done` is the meter's value when the
// page transfers the task.
export function taskProgress(task, done) {
  const d = Number.isFinite(done) ? done : Number(task.doneBytes) || 0
  const size = Number(task.size) || 0
  const pct = size > 0 ? Math.min(100, (d / size) * 100) : task.doneChunks?.length ? 100 : 0
  return { pct, text: `${pct.toFixed(0)}% · ${formatBytes(d)}/${formatBytes(size)}` }
}

// Summary of a batch delete reply.
export function batchDeleteText(reply) {
  const deleted = Array.isArray(reply?.deleted) ? reply.deleted.length : Number(reply?.deleted) || 0
  const failed = Array.isArray(reply?.failed) ? reply.failed : []
  if (failed.length === 0) return { ok: true, text: `已删除 ${deleted} 项,可在回收站恢复` }
  return { ok: false, text: `已删除 ${deleted} 项,${failed.length} 项失败: ${failed[0]?.error ?? ''}` }
}

// The notice of a finished transfer. An upload names the disk and folder the file went to. A
// download has only been handed to the web view, which writes it to disk after that: inside the
// client its shell says where once the file is whole there ("downloadSaved"), so the page says
// nothing itself; a plain browser shows its own download, and the page says it passed it on.
export function finishedText(kind, name, { remote, diskName, dir, inClient }) {
  if (kind !== 'upload') return inClient ? '' : `${name} 已交给浏览器保存`
  const where = remote ? ` ${diskName} 的网盘` : '本机网盘'
  const folder = normalizePath(dir)
  return `${name} 已上传到${where}${folder === '.' ? '' : `「${folder}」`}`
}

// The tasks tab's rows: the disk's table as last polled, and the transfers this page runs that
// the poll has not shown yet (a poll stuck behind the transfer's own chunks on a busy link, or
// one made just before the task existed), so a running transfer is listed from its start.
export function mergeTasks(polled, running) {
  const rows = [...(polled || [])]
  const seen = new Set(rows.map((t) => t.id))
  for (const t of running || []) if (!seen.has(t.id)) rows.push(t)
  return rows
}
