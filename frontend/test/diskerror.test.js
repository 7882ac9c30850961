import { test } from 'node:test'
import assert from 'node:assert/strict'
import { connError, httpError, missingText } from '../src/lib/diskerror.js'

const R = { local: false, addr: '10.1.2.9:18091' }
const L = { local: true, addr: '127.0.0.1:18090' }

test('replies map to a kind and a text', () => {
  const cases = [
    [R, 403, { error: 'peer disabled this action: upload', action: 'upload' }, 'permission', '对方关闭了「上传」权限'],
    [L, 403, { error: 'forbidden' }, 'permission', 'forbidden'],
    [R, 403, { error: 'sharing is off' }, 'offline-share', '对方已关闭网盘共享(在对方的 设置 → 网盘共享 中重新开启)'],
    [R, 409, { error: 'source changed', state: 'gone' }, 'gone', '对方文件已变更,任务已失效'],
    [R, 409, { error: 'task is paused', state: 'paused' }, 'inactive', 'task is paused'],
    [R, 409, { error: 'task is queued', state: 'queued' }, 'inactive', 'task is queued'],
    [R, 409, { error: 'missing', missing: [3, 4] }, 'incomplete', '缺少 2 个分片(下标 3, 4)'],
    [R, 409, { error: 'target already exists' }, 'conflict', 'target already exists'],
    [R, 404, { message: 'no such file' }, 'not-found', 'no such file'],
    [R, 500, null, 'server', 'HTTP 500'],
    [L, 507, { error: 'insufficient storage', free: 1, floor: 2 }, 'full', '本机网盘所在磁盘空间不足'],
    [R, 507, { error: 'insufficient storage', free: 1, floor: 2 }, 'full', '对方网盘所在磁盘空间不足'],
    [R, 429, { error: 'too many pending uploads', limit: 100 }, 'busy', '未完成的上传任务过多,请先完成或取消部分任务'],
    [R, 503, { error: 'too many connections' }, 'busy', '对方网盘连接过多,请稍后再试'],
    [R, 503, null, 'server', 'HTTP 503'],
    [R, 400, { error: 'bad name' }, 'bad-request', 'bad name'],
    [R, 413, {}, 'bad-request', 'HTTP 413'],
  ]
  for (const [where, status, body, kind, message] of cases) {
    const e = httpError({ ...where, status, body })
    assert.equal(e.kind, kind, `${status} ${JSON.stringify(body)}`)
    assert.equal(e.message, message)
    assert.equal(e.status, status)
    assert.equal(e.addr, where.addr)
  }
})

test('missing list shows at most eight indexes', () => {
  assert.equal(missingText([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]), '缺少 10 个分片(下标 0, 1, 2, 3, 4, 5, 6, 7 …)')
  assert.deepEqual(httpError({ ...R, status: 409, body: { missing: [5] } }).missing, [5])
})

test('network failures name the local service or the remote address', () => {
  assert.equal(connError({ ...L, cause: 'Failed to fetch' }).message, '本机网盘服务不可达: Failed to fetch')
  assert.equal(connError({ ...L, cause: 'aborted', timeout: true }).message, '本机网盘服务不可达: 请求超时')
  const r = connError({ ...R, cause: 'x' })
  assert.equal(r.kind, 'conn')
  assert.equal(r.message, '无法连接对端网盘 10.1.2.9:18091:对方可能已离线、已关闭网盘共享,或其 Windows 防火墙拦截了入站连接')
})
