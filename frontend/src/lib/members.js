// Member-list rules: filters, latency text and the network-disk button.
import { endpointPort, hostOf } from './address.js'

export const FILTERS = ['全部', '在线', '离线', '已冻结']

export function filterMembers(list, filter) {
  const all = Array.isArray(list) ? list : []
  return filter === '全部' ? all : all.filter((m) => m.status === filter)
}

export function modeTag(m) {
  if (m.local) return null
  return { 直连: '直连', 中继: '中继', 连接失败: '未连通' }[m.mode] ?? null
}

export function latency(m) {
  if (m.local) return '本机'
  if (m.status === '离线' || !m.rtt) return '—'
  return `${m.rtt}ms`
}

// The disk button of a member card: {enabled, tip, to} (to is a route location).
export function diskButton(m, state) {
  const connected = state === 2 || state === 4
  if (!connected) return { enabled: false, tip: '组网成功后才能访问网盘' }
  if (!m.ip) return { enabled: false, tip: '该设备暂无 IP,无法访问网盘' }
  if (!(m.local || m.status === '在线')) return { enabled: false, tip: '设备当前不可达,无法访问网盘' }
  const port = endpointPort(m.endpoint)
  let tip = `访问 ${m.name || hostOf(m.ip)} 的网盘`
  if (!m.local && !port) tip += '(对方未上报端口,按默认端口尝试)'
  if (m.local) return { enabled: true, tip, to: { path: '/netdisk' } }
  const query = { target: hostOf(m.ip), name: m.name || hostOf(m.ip) }
  if (port) query.port = port
  return { enabled: true, tip, to: { path: '/netdisk', query } }
}

// The page to show after the list changed length.
export function clampPage(page, total, size) {
  const last = Math.max(1, Math.ceil(total / size))
  return Math.min(page, last)
}
