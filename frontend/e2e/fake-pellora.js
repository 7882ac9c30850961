// Test-only stand-in for the client's window.pellora: canned replies, a call log and an emitter.
// Injected by the browser tests before the page's own scripts; never part of dist/.
;(() => {
  const cfg = window.__fakePellora || {}
  const replies = Object.assign(
    {
      IsFirstCall: false,
      GetConnectType: 0,
      GetNowState: 0,
      GetLinkState: { grpc: true, stream: true },
      GetVersion: '20261023',
      Update: { dialog: false },
      AutoLink: null,
      GetTokens: [
        { ID: 1, client_name: '研发部', area_name: '上海', network_id: 'n1' },
        { ID: 2, client_name: '家里', area_name: '', network_id: 'n2' },
      ],
      GetGrpcAddress: '',
      GetOsDate: { ip: '10.1.2.3', startTime: Math.floor(Date.now() / 1000) - 3725 },
      GetNetworkName: '研发部',
      GetNetList: [],
      GetSpeed: { sent: 12345, recv: 2345678 },
      GetQuickAccess: [],
      DeviceNetWorkCount: { count: '2', sum: '3', ip: '10.9.0.2', nodeId: 'node-7f3a' },
    },
    cfg.replies || {},
  )
  const log = []
  const handlers = {}
  window.__pelloraLog = log
  window.__pelloraOpened = []
  window.__pelloraCopied = []
  window.pellora = Object.freeze({
    call(method, args = []) {
      log.push([method, args])
      if (method === 'NetdiskPort') return Promise.resolve(cfg.netdiskPort ?? 18090)
      const r = Object.prototype.hasOwnProperty.call(replies, method) ? replies[method] : null
      if (r && typeof r === 'object' && r.__result) {
        // __release: the reply waits until the test calls window.__release[method]()
        if (!r.__held) return Promise.resolve(r.__result)
        return new Promise((resolve) => ((window.__release ||= {})[method] = () => resolve(r.__result)))
      }
      return Promise.resolve({ Code: 1, Msg: '获取成功', Date: r })
    },
    on(event, fn) {
      ;(handlers[event] ||= []).push(fn)
      return () => (handlers[event] = handlers[event].filter((f) => f !== fn))
    },
    openURL(url) {
      window.__pelloraOpened.push(url)
      return Promise.resolve()
    },
    copy(text) {
      window.__pelloraCopied.push(text)
      return Promise.resolve()
    },
    __emit(event, payload) {
      for (const fn of handlers[event] || []) fn(payload)
    },
  })
})()
