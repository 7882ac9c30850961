import { test } from 'node:test'
import assert from 'node:assert/strict'
import { checkJoinCode, makeCaller, quickAccessURL, shownMessage, switchValue } from '../src/lib/call.js'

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

test('a cloud failure shows a short sentence for its gRPC code and keeps the client\'s words', async () => {
  const cases = [
    ['获取网络信息失败：rpc error: code = NotFound desc = network not found', '获取网络信息失败：云端没有找到对应的网络或记录'],
    ['rpc error: code = Unavailable desc = connection refused\nretry', '云端服务暂时不可用,请检查网络后再试'],
    ['加入网络失败: join: rpc error: code = DeadlineExceeded desc = context deadline exceeded', '加入网络失败: join: 云端响应超时,请稍后再试'],
    ['rpc error: code = PermissionDenied desc = frozen', '云端拒绝了此操作(没有权限)'],
    ['rpc error: code = InvalidArgument desc = invalid LoginRequest.Version', '云端认为请求的内容无效'],
    ['rpc error: code = ResourceExhausted desc = too many', '云端繁忙或已达上限,请稍后再试'],
    // An uncommon code, and texts that are not gRPC statuses, stay as they are.
    ['rpc error: code = Aborted desc = retry', 'rpc error: code = Aborted desc = retry'],
    ['识别码错误', '识别码错误'],
    ['连接失败,请检查网络情况后再试', '连接失败,请检查网络情况后再试'],
  ]
  for (const [msg, want] of cases) assert.equal(shownMessage(msg), want, msg)

  const s = setup({ Code: 2, Msg: '获取网络信息失败：rpc error: code = NotFound desc = network not found', Date: {} })
  await assert.rejects(s.call('Login', 'DEMO00009'), { message: '获取网络信息失败：云端没有找到对应的网络或记录' })
  assert.deepEqual(s.notices, [['error', '获取网络信息失败：云端没有找到对应的网络或记录']])
})
