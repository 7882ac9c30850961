// SHA-256 fed piece by piece, so a file can be hashed one chunk at a time as it is read and never
// held whole. The platform's digest (crypto.subtle) takes only a whole buffer.

const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
])

// Runs the compression function over every whole 64-byte block of `p` from `off` to `end`.
function blocks(h, w, p, off, end) {
  let h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7]
  for (; off + 64 <= end; off += 64) {
    for (let i = 0; i < 16; i++) {
      const j = off + i * 4
      w[i] = (p[j] << 24) | (p[j + 1] << 16) | (p[j + 2] << 8) | p[j + 3]
    }
    for (let i = 16; i < 64; i++) {
      const a = w[i - 15]
      const b = w[i - 2]
      const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3)
      const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10)
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0
    }
    let a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, k = h7
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7))
      const t1 = (k + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10))
      const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0
      k = g
      g = f
      f = e
      e = (d + t1) | 0
      d = c
      c = b
      b = a
      a = (t1 + t2) | 0
    }
    h0 = (h0 + a) | 0
    h1 = (h1 + b) | 0
    h2 = (h2 + c) | 0
    h3 = (h3 + d) | 0
    h4 = (h4 + e) | 0
    h5 = (h5 + f) | 0
    h6 = (h6 + g) | 0
    h7 = (h7 + k) | 0
  }
  h[0] = h0; h[1] = h1; h[2] = h2; h[3] = h3; h[4] = h4; h[5] = h5; h[6] = h6; h[7] = h7
  return off
}

export class Sha256 {
  constructor() {
    this.h = new Int32Array([
      0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    ])
    this.w = new Int32Array(64)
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
      blocks(this.h, this.w, this.buf, 0, 64)
      this.fill = 0
    }
    off = blocks(this.h, this.w, p, off, p.length)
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
