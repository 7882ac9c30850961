// The one wrapper through which the page calls the client's methods and reads their Result.

export const SUCCESS_STYLED = new Set(['GetNetList', 'AutoLink'])

// A cloud call's failure reaches the page as the gRPC status text ("rpc error: code = NotFound
// desc = network not found"), wrapped in the client's own words. The page shows a short sentence
// for the common codes in its place; the client's log keeps the whole text.
const CLOUD_CODES = {
  NotFound: '云端没有找到对应的网络或记录',
  Unavailable: '云端服务暂时不可用,请检查网络后再试',
  DeadlineExceeded: '云端响应超时,请稍后再试',
  PermissionDenied: '云端拒绝了此操作(没有权限)',
  InvalidArgument: '云端认为请求的内容无效',
  ResourceExhausted: '云端繁忙或已达上限,请稍后再试',
  Unauthenticated: '云端身份验证失败,请重新连接',
  Internal: '云端内部错误,请稍后再试',
}
const RPC_ERROR = /rpc error: code = (\w+) desc = [\s\S]*$/

// `msg` as the page shows it: the client's words kept, a common gRPC status put in plain words.
export function shownMessage(msg) {
  return msg.replace(RPC_ERROR, (whole, code) => CLOUD_CODES[code] ?? whole)
}

// `bridge` is window.pellora (or undefined outside the client); `notify` shows notices:
// notify('error' | 'success', text).
export function makeCaller(getBridge, notify) {
  return async function call(method, ...args) {
    let reply
    try {
      const bridge = getBridge()
      if (!bridge) throw new Error('no bridge')
      reply = await bridge.call(method, args)
    } catch {
      notify('error', '异常调用')
      throw new Error('异常调用')
    }
    const code = reply && typeof reply === 'object' ? reply.Code : undefined
    if (code === undefined || code === null || code === 0) throw new Error('未知错误')
    if (code === 1) return reply.Date === null ? undefined : reply.Date
    const msg = shownMessage(String(reply.Msg ?? ''))
    notify(SUCCESS_STYLED.has(method) ? 'success' : 'error', msg)
    throw new Error(msg)
  }
}

// NetdiskPort answers a bare number, read without the wrapper.
export async function readPort(getBridge) {
  const bridge = getBridge()
  if (!bridge) return 0
  return bridge.call('NetdiskPort', [])
}

// A switch value as the settings page reads it: a boolean, or an object's Date/date/data.
export function switchValue(reply) {
  if (reply && typeof reply === 'object') {
    for (const k of ['Date', 'date', 'data']) if (k in reply) return reply[k] === true
    return false
  }
  return reply === true
}

// The address a quick-access entry opens, or null when it has none.
export function quickAccessURL(entry) {
  if (!entry || !entry.Address) return null
  const port = Number(entry.Port)
  return `${entry.AddrType}://${entry.Address}${port > 0 ? `:${port}` : ''}`
}

// Identifier-code check of the join view: null to do nothing, an error text, or 'ok'.
export function checkJoinCode(code) {
  if (!code) return null
  if (String(code).trim().length !== 9) return '识别码格式错误'
  return 'ok'
}
