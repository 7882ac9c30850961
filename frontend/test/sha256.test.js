import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, webcrypto } from 'node:crypto'
import { Sha256, sha256OfBlob } from '../src/lib/sha256.js'

const bytes = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + (i >> 8) * 7 + 3) & 0xff)
const want = (data) => createHash('sha256').update(data).digest('hex')
const hex = (buf) => Buffer.from(buf).toString('hex')

// Sizes around the 64-byte block and the 55/56-byte padding edge, and a few blocks on.
const SIZES = [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097]

test('the digest equals node crypto and WebCrypto whatever the pieces it is fed in', async () => {
  for (const n of SIZES) {
    const data = bytes(n)
    const expected = want(data)
    assert.equal(hex(await webcrypto.subtle.digest('SHA-256', data)), expected, `size ${n}: WebCrypto`)
    for (const step of [1, 7, 63, 64, 65, n || 1]) {
      const h = new Sha256()
      for (let at = 0; at < n; at += step) h.update(data.subarray(at, at + step))
      assert.equal(h.hex(), expected, `size ${n} fed ${step} at a time`)
    }
  }
  // Other views of the same bytes: an ArrayBuffer and a DataView into the middle of a buffer.
  const inner = bytes(300)
  const outer = new Uint8Array(310)
  outer.set(inner, 5)
  assert.equal(new Sha256().update(inner.buffer).hex(), want(inner))
  assert.equal(new Sha256().update(new DataView(outer.buffer, 5, 300)).hex(), want(inner))
})

test('a Blob hashed piece by piece equals the digest of its whole bytes', async () => {
  const data = bytes(3 * 4096 + 17)
  for (const [size, piece] of [[0, 64], [1, 64], [4096, 4096], [4097, 4096], [8191, 4096], [data.length, 4096], [data.length, 1000]]) {
    const part = data.subarray(0, size)
    assert.equal(await sha256OfBlob(new Blob([part]), piece), want(part), `size ${size}, pieces of ${piece}`)
  }
  // A file of several default pieces, with a remainder.
  const big = bytes(9 * 1024 * 1024 + 5)
  assert.equal(await sha256OfBlob(new Blob([big])), want(big))
})
