// Chunk arithmetic shared by uploads and downloads.

export const DEFAULT_CHUNK = 4 * 1024 * 1024
export const MAX_CHUNK = 64 * 1024 * 1024
export const HASH_LIMIT = 256 * 1024 * 1024

// One chunk for an empty file; otherwise the size over the chunk size, a remainder making one more.
export function chunkCount(size, chunkSize) {
  if (!(size > 0)) return 1
  return Math.ceil(size / chunkSize)
}

// Bytes chunk `index` must hold: the chunk size, or what is left for the last one.
export function chunkLength(index, size, chunkSize, count = chunkCount(size, chunkSize)) {
  if (!(size > 0)) return 0
  if (index === count - 1) return size - index * chunkSize
  return chunkSize
}

// Byte range [start, end) of chunk `index` in the file.
export function chunkRange(index, size, chunkSize) {
  const start = index * chunkSize
  return [start, Math.min(size, start + chunkSize)]
}

// Bytes already held by the listed chunks.
export function bytesOf(indexes, size, chunkSize) {
  const count = chunkCount(size, chunkSize)
  let n = 0
  for (const i of new Set(indexes || [])) if (i >= 0 && i < count) n += chunkLength(i, size, chunkSize, count)
  return n
}

// Indexes not yet received, in order.
export function missingChunks(received, count) {
  const have = new Set(received || [])
  const out = []
  for (let i = 0; i < count; i++) if (!have.has(i)) out.push(i)
  return out
}

// The chunk size to use for a resumed upload: the status's, else the task's, else the default.
export function pickChunkSize(...candidates) {
  for (const c of candidates) {
    const n = Number(c)
    if (Number.isFinite(n) && n > 0) return n
  }
  return DEFAULT_CHUNK
}
