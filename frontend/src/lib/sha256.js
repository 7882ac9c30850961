// SHA-256 fed piece by piece, so a file can be hashed one chunk at a time as it is read and never
// held whole. The platform's digest (crypto.subtle) takes only a whole buffer.

import { blocks } from './sha256-blocks.js'

export class Sha256 {
  constructor() {
    this.h = new Int32Array([
      0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    ])
    this.buf = new Uint8Array(64) // a block begun by one update and finished by a later one
    this.fill = 0
    this.length = 0 // bytes fed so far
  }

  // Feeds bytes (a Uint8Array, ArrayBuffer or any typed-array view).
  update(data) {
    const p = data instanceof Uint8Array ? data : ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : new Uint8Array(data)
    let off = 0
    this.length += p.length
    if (this.fill > 0) {
      const take = Math.min(64 - this.fill, p.length)
      this.buf.set(p.subarray(0, take), this.fill)
      this.fill += take
      off = take
      if (this.fill < 64) return this
      blocks(this.h, this.buf, 0, 64)
      this.fill = 0
    }
    off = blocks(this.h, p, off, p.length)
    if (off < p.length) {
      this.buf.set(p.subarray(off), 0)
      this.fill = p.length - off
    }
    return this
  }

  // The 32-byte digest; the object is spent afterwards.
  digest() {
    const bits = this.length * 8
    const pad = new Uint8Array(this.fill < 56 ? 64 - this.fill : 128 - this.fill)
    pad[0] = 0x80
    const dv = new DataView(pad.buffer)
    dv.setUint32(pad.length - 8, Math.floor(bits / 0x100000000))
    dv.setUint32(pad.length - 4, bits >>> 0)
    this.update(pad)
    const out = new Uint8Array(32)
    const ov = new DataView(out.buffer)
    for (let i = 0; i < 8; i++) ov.setInt32(i * 4, this.h[i])
    return out
  }

  hex() {
    return Array.from(this.digest(), (b) => b.toString(16).padStart(2, '0')).join('')
  }
}

// Hex SHA-256 of a Blob (or File), read `piece` bytes at a time: the next piece is being read
// while one is hashed, so at most two pieces are held at once.
export async function sha256OfBlob(blob, piece = 4 * 1024 * 1024) {
  const h = new Sha256()
  const read = (at) => (at < blob.size ? blob.slice(at, at + piece).arrayBuffer() : null)
  let next = read(0)
  for (let at = 0; at < blob.size; at += piece) {
    const buf = await next
    next = read(at + piece)
    h.update(buf)
  }
  return h.hex()
}
