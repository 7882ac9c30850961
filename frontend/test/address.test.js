import { test } from 'node:test'
import assert from 'node:assert/strict'
import { diskAddress, disabledActions, endpointPort, isAllowed, isLocalAddr, localPortOf } from '../src/lib/address.js'

test('local addresses', () => {
  for (const a of ['127.0.0.1:18090', 'http://127.9.9.9', 'HTTPS://LocalHost:1', '[::1]:18090', 'localhost'])
    assert.equal(isLocalAddr(a), true, a)
  for (const a of ['10.1.2.9:18091', 'http://10.0.0.1', 'mylocalhost', '', null]) assert.equal(isLocalAddr(a), false, String(a))
})

test('endpoint ports and disk addresses', () => {
  assert.equal(endpointPort('10.1.2.9:18091'), '18091')
  assert.equal(endpointPort('10.1.2.9'), null)
  assert.equal(endpointPort('10.1.2.9:'), null)
  assert.equal(endpointPort(undefined), null)
  assert.deepEqual(diskAddress({ target: '10.1.2.9', port: '18091', name: 'nas' }, 1), {
    remote: true,
    addr: '10.1.2.9:18091',
    name: 'nas',
  })
  assert.equal(diskAddress({ target: '10.1.2.9', port: 'abc' }, 1).addr, '10.1.2.9:18090')
  assert.equal(diskAddress({ target: '10.1.2.9' }, 1).name, '10.1.2.9')
  assert.deepEqual(diskAddress({}, 18123), { remote: false, addr: '127.0.0.1:18123', name: '' })
  assert.equal(localPortOf(0), 18090)
  assert.equal(localPortOf(18123), 18123)
  assert.equal(localPortOf('junk'), 18090)
})

test('permissions: share switch counts only for a remote disk; a failed read allows everything', () => {
  const off = { shared: false, allow: { upload: false, download: true, delete: true, move: true } }
  assert.equal(isAllowed(off, 'download', true), false)
  assert.equal(isAllowed(off, 'download', false), true)
  assert.equal(isAllowed(off, 'upload', false), false)
  assert.equal(isAllowed(null, 'upload', true), true)
  assert.deepEqual(disabledActions(off), ['upload'])
  assert.deepEqual(disabledActions(null), [])
})
