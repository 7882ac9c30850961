// Disk path helpers: the same normal form the disk uses to name a task's path.

export function normalizePath(p) {
  const out = []
  for (const seg of String(p ?? '').replace(/\\/g, '/').split('/')) {
    if (seg === '' || seg === '.') continue
    if (seg === '..') out.pop()
    else out.push(seg)
  }
  return out.length ? out.join('/') : '.'
}

// A folder and a name joined the way the page names remote paths ("" is the root).
export function joinPath(dir, name) {
  const d = String(dir ?? '').replace(/\/+$/, '')
  return d ? `${d}/${name}` : String(name)
}

// The last element of a local path, whichever separator it uses.
export function baseName(p) {
  const parts = String(p ?? '').split(/[\\/]/).filter((x) => x !== '')
  return parts.length ? parts[parts.length - 1] : String(p ?? '')
}

// Crumbs from the root down to `dir`: [{label, path}].
export function crumbs(rootLabel, dir) {
  const out = [{ label: rootLabel, path: '' }]
  let acc = ''
  for (const seg of String(dir ?? '').split('/').filter(Boolean)) {
    acc = acc ? `${acc}/${seg}` : seg
    out.push({ label: seg, path: acc })
  }
  return out
}

const KINDS = [
  ['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg']],
  ['archive', ['zip', 'rar', '7z', 'gz', 'tar']],
  ['video', ['mp4', 'mkv', 'avi', 'mov']],
  ['audio', ['mp3', 'wav', 'flac']],
]

// Icon kind of a listing entry.
export function entryKind(entry) {
  if (entry?.isDir) return 'folder'
  const name = String(entry?.name ?? '')
  const dot = name.lastIndexOf('.')
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : ''
  for (const [kind, exts] of KINDS) if (exts.includes(ext)) return kind
  return 'file'
}
