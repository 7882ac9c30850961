import { test } from 'node:test'
import assert from 'node:assert/strict'
import { DEFAULT_CHUNK, bytesOf, chunkCount, chunkLength, missingChunks, pickChunkSize } from '../src/lib/chunks.js'

const MiB = 1024 * 1024

test('chunk counts and lengths', () => {
  const cases = [
    // size, chunk, count, lengths
    [0, DEFAULT_CHUNK, 1, [0]],
    [1, DEFAULT_CHUNK, 1, [1]],
    [4 * MiB, DEFAULT_CHUNK, 1, [4 * MiB]],
    [4 * MiB + 1, DEFAULT_CHUNK, 2, [4 * MiB, 1]],
    [10 * MiB, DEFAULT_CHUNK, 3, [4 * MiB, 4 * MiB, 2 * MiB]],
  ]
  for (const [size, cs, count, lens] of cases) {
    assert.equal(chunkCount(size, cs), count, `count of ${size}`)
    assert.deepEqual(
      lens.map((_, i) => chunkLength(i, size, cs)),
      lens,
      `lengths of ${size}`,
    )
  }
})

test('received bytes and missing chunks', () => {
  assert.equal(bytesOf([0, 2, 2, 9], 10 * MiB, DEFAULT_CHUNK), 6 * MiB)
  assert.deepEqual(missingChunks([0, 2], 4), [1, 3])
  assert.deepEqual(missingChunks([], 1), [0])
  assert.equal(pickChunkSize(undefined, 0, 8 * MiB), 8 * MiB)
  assert.equal(pickChunkSize(null, undefined), DEFAULT_CHUNK)
})
