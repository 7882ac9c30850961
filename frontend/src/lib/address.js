// Where a disk lives and what it lets the page do.

export const DEFAULT_DISK_PORT = 18090

// True for addresses of this machine: "[::1]", "127." or "localhost", after an optional scheme.
export function isLocalAddr(addr) {
  return /^(https?:\/\/)?(\[::1\]|127\.|localhost)/i.test(String(addr ?? ''))
}

// A member's address as a host: the cloud writes it with its network's prefix length
// ("10.26.0.1/24"), which no connection can take.
export function hostOf(ip) {
  return String(ip ?? '').trim().replace(/\/\d+$/, '')
}

// The port at the end of a member's endpoint ("10.1.2.9:18091"), else null.
export function endpointPort(endpoint) {
  const m = /:(\d+)$/.exec(String(endpoint ?? ''))
  return m ? m[1] : null
}

export function localPortOf(reply) {
  const n = Number(reply)
  return Number.isInteger(n) && n > 0 ? n : DEFAULT_DISK_PORT
}

// The disk address of the route's query; `localPort` is used when there is no target.
export function diskAddress(query, localPort) {
  const target = query?.target
  if (target) {
    const p = Number.parseInt(query.port, 10)
    const port = Number.isFinite(p) && String(p) === String(query.port).trim() && p > 0 ? p : DEFAULT_DISK_PORT
    return { remote: true, addr: `${target}:${port}`, name: query.name || target }
  }
  return { remote: false, addr: `127.0.0.1:${localPort}`, name: '' }
}

export const PERMISSION_ACTIONS = ['upload', 'download', 'delete', 'move']

// A failed read (null) allows everything: the disk itself decides.
export function isAllowed(perms, action, remote) {
  if (!perms) return true
  const allow = perms.allow || {}
  const own = allow[action] !== false
  if (!remote) return own
  return perms.shared !== false && own
}

// Labels of the switched-off actions, for the "已关闭:" chip.
export function disabledActions(perms) {
  if (!perms || !perms.allow) return []
  return PERMISSION_ACTIONS.filter((a) => perms.allow[a] === false)
}
