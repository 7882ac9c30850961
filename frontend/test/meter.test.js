import { test } from 'node:test'
import assert from 'node:assert/strict'
import { Meter, polledSpeed } from '../src/lib/meter.js'

test('meter speed over the last four seconds, at least two samples', () => {
  let now = 0
  const m = new Meter(() => now)
  assert.equal(m.speed(), 0)
  m.set(0)
  now = 1000
  m.add(1000)
  assert.equal(m.speed(), 1000)
  now = 10000
  m.add(4000)
  // the old samples fall out but two always stay
  assert.equal(m.samples.length, 2)
  assert.equal(m.speed(), 4000 / 9)
  now = 11000
  m.add(1000)
  assert.equal(m.speed(), 1000)
})

test('polled speed only for polls at most 10 s apart', () => {
  assert.equal(polledSpeed({ doneBytes: 0 }, { doneBytes: 2000 }, 0, 2000), 1000)
  assert.equal(polledSpeed({ doneBytes: 0 }, { doneBytes: 2000 }, 0, 10001), null)
  assert.equal(polledSpeed(null, { doneBytes: 1 }, 0, 1), null)
})
