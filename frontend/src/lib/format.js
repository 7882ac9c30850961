// Texts for sizes, rates and durations, shared by every page.

// Byte sizes: plain bytes below 1 KiB, KB and MB with one decimal, GB with two.
export function formatBytes(n) {
  const v = Number(n)
  if (n === null || n === undefined || n === '' || !Number.isFinite(v) || v < 0) return '-'
  if (v < 1024) return `${Math.floor(v)} B`
  if (v < 1024 ** 2) return `${(v / 1024).toFixed(1)} KB`
  if (v < 1024 ** 3) return `${(v / 1024 ** 2).toFixed(1)} MB`
  return `${(v / 1024 ** 3).toFixed(2)} GB`
}

export function formatRate(n) {
  return `${formatBytes(Number(n) || 0)}/s`
}

// Link duration: days, hours, minutes and seconds with the leading zero units left out;
// seconds are always shown.
export function formatLinkDuration(total) {
  let s = Math.max(0, Math.floor(Number(total) || 0))
  const d = Math.floor(s / 86400)
  s -= d * 86400
  const h = Math.floor(s / 3600)
  s -= h * 3600
  const m = Math.floor(s / 60)
  s -= m * 60
  let out = ''
  if (d > 0) out += `${d}天`
  if (d > 0 || h > 0) out += `${h}小时`
  if (d > 0 || h > 0 || m > 0) out += `${m}分钟`
  return `${out}${s}秒`
}

// Time since a task last changed.
export function formatAge(seconds) {
  const s = Math.max(0, Number(seconds) || 0)
  if (s < 60) return `${Math.floor(s)} 秒`
  if (s < 3600) return `${Math.floor(s / 60)} 分钟`
  if (s < 86400) return `${(s / 3600).toFixed(1)} 小时`
  return `${(s / 86400).toFixed(1)} 天`
}

// Year-month-day hours:minutes in local time; "" for a time that cannot be read.
export function formatModTime(text) {
  const t = new Date(text)
  if (Number.isNaN(t.getTime())) return ''
  const p = (x) => String(x).padStart(2, '0')
  return `${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())} ${p(t.getHours())}:${p(t.getMinutes())}`
}

// Members online over all members, as "2/5".
// Online and all members of a member list.
export function memberCounts(list) {
  const all = Array.isArray(list) ? list : []
  return { online: all.filter((m) => m && m.status === '在线').length, total: all.length }
}

export function onlineRatio(list) {
  const { online, total } = memberCounts(list)
  return `${online}/${total}`
}

// The device page's 在线设备数/网络设备总数. In the device mesh (state 4) they are the device
// counts the cloud pushes (DeviceNetWorkCount); the cloud pushes none for a network mesh, so
// there the reply stays 0/0 whoever is online, and the counts are the current network's member
// list, the same figures as the link view's 在线设备 card.
export function meshCounts(info, state, list) {
  if (state !== 2) return { count: info?.count, sum: info?.sum }
  const { online, total } = memberCounts(list)
  return { count: String(online), sum: String(total) }
}
