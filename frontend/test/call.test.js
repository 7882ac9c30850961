import { test } from 'node:test'
import assert from 'node:assert/strict'
import { checkJoinCode, makeCaller, quickAccessURL, switchValue } from '../src/lib/call.js'

function setup(reply) {
  const notices = []
  const calls = []
  const bridge = {
    call: async (m, args) => {
      calls.push([m, args])
      if (reply instanceof Error) throw reply
      return reply
    },
  }
  const call = makeCaller(() => bridge, (kind, text) => notices.push([kind, text]))
  return { call, notices, calls }
}

test('the four reply rules', async () => {
  let s = setup({ Code: 1, Msg: '获取成功', Date: { a: 1 } })
  assert.deepEqual(await s.call('GetOsDate'), { a: 1 })
  s = setup({ Code: 1, Msg: '获取成功', Date: null })
  assert.equal(await s.call('Logout'), undefined)
  s = setup({ Code: 1, Msg: '获取成功', Date: false })
  assert.equal(await s.call('GetRelayState'), false)

  s = setup({ Code: 2, Msg: '识别码错误', Date: {} })
  await assert.rejects(s.call('Login', 'abc'), /识别码错误/)
  assert.deepEqual(s.notices, [['error', '识别码错误']])
  assert.deepEqual(s.calls, [['Login', ['abc']]])

  for (const m of ['GetNetList', 'AutoLink']) {
    s = setup({ Code: 2, Msg: '已开始连接', Date: {} })
    await assert.rejects(s.call(m), /已开始连接/)
    assert.deepEqual(s.notices, [['success', '已开始连接']], m)
  }

  for (const reply of [{ Code: 0, Msg: '', Date: null }, {}, null, 18090]) {
    s = setup(reply)
    await assert.rejects(s.call('TestPanic'), /未知错误/)
    assert.deepEqual(s.notices, [], JSON.stringify(reply))
  }

  s = setup(new Error('method unknown'))
  await assert.rejects(s.call('Nope'), /异常调用/)
  assert.deepEqual(s.notices, [['error', '异常调用']])

  const noBridge = []
  await assert.rejects(makeCaller(() => undefined, (k, t) => noBridge.push(t))('GetVersion'), /异常调用/)
  assert.deepEqual(noBridge, ['异常调用'])
})

test('switch values, quick-access addresses and join codes', () => {
  const sw = [
    [true, true],
    [false, false],
    [{ Date: true }, true],
    [{ date: true }, true],
    [{ data: false }, false],
    ['true', false],
  ]
  for (const [r, want] of sw) assert.equal(switchValue(r), want, JSON.stringify(r))
  assert.equal(quickAccessURL({ AddrType: 'http', Address: '192.168.1.5', Port: 0 }), 'http://192.168.1.5')
  assert.equal(quickAccessURL({ AddrType: 'https', Address: 'nas', Port: 5001 }), 'https://nas:5001')
  assert.equal(quickAccessURL({ AddrType: 'http', Address: '' }), null)
  assert.equal(checkJoinCode(''), null)
  assert.equal(checkJoinCode('12345678'), '识别码格式错误')
  assert.equal(checkJoinCode('         '), '识别码格式错误')
  assert.equal(checkJoinCode(' 123456789 '), 'ok')
})
