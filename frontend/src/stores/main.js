// The shared state of one window's page and the operations every view uses.
import { defineStore } from 'pinia'
import { bridge, call, copy, netdiskPort, notify, on, openURL } from '../bridge.js'
import { links } from '../links.js'
import { baseName } from '../lib/paths.js'
import { localPortOf } from '../lib/address.js'
import { checkJoinCode } from '../lib/call.js'
import { router } from '../router.js'

const nowSec = () => Math.floor(Date.now() / 1000)
const connected = (s) => s === 2 || s === 4

// Timers and shared calls that are not state to show.
let linkChainStarted = false
let listeners = false
let dropListening = false
let downloadListening = false
let listTimer = null
let listCall = null
let speedVisibility = false
let localPort = 0

function freshNetworkCount() {
  return { count: '0', sum: '0', ip: '', nodeId: '', networkName: '' }
}

export const useMainStore = defineStore('main', {
  state: () => ({
    state: 0,
    connectMode: 0,
    version: '',
    ip: '',
    // When the connection began, in seconds since the epoch; the connected-time card counts from it.
    startTime: 0,
    speedCheck: null,
    list: [],
    upLoad: 0,
    downLoad: 0,
    natCheck: false,
    NatType: '',
    NetIps: '',
    isWin: false,
    updateShow: false,
    updateProgress: 0,
    grpc: false,
    stream: false,
    networkCount: freshNetworkCount(),
    networkName: '',
    quickAccess: [],
  }),

  actions: {
    // The start-up read of the state; its failures are swallowed.
    async getLinkState() {
      if (!linkChainStarted) {
        linkChainStarted = true
        this.linkStateChain()
      }
      let type = 0
      try {
        type = Number(await call('GetConnectType')) || 0
      } catch {
        type = 0
      }
      try {
        if (type === 2) {
          if (this.state !== 4) this.startTime = nowSec()
          this.state = 4
          this.networkName = ''
          await this.deviceNetWorkCount()
          this.getList()
          if (this.networkCount.ip) this.ip = this.networkCount.ip
        } else {
          if (this.state === 4 && type === 1) {
            this.ip = ''
            this.list = []
            this.networkCount = freshNetworkCount()
          }
          this.state = Number(await call('GetNowState')) || 0
          if (this.state === 2) {
            this.getList()
            await this.readOsDate()
            await this.readNetworkName()
          } else {
            this.networkName = ''
          }
        }
      } catch {
        // the previous values stay
      }
      this.listen()
    },

    linkStateChain() {
      const tick = async () => {
        try {
          const s = (await call('GetLinkState')) || {}
          this.grpc = !!s.grpc
          this.stream = !!s.stream
          setTimeout(tick, 1000)
        } catch {
          linkChainStarted = false
        }
      }
      tick()
    },

    listen() {
      if (listeners) return
      listeners = true
      on('deviceNetWorkInfo', (p) => {
        const info = p || {}
        const nc = { ...this.networkCount }
        for (const k of ['count', 'sum', 'ip']) if (info[k] !== undefined && info[k] !== null) nc[k] = String(info[k])
        nc.networkName = info.networkName || ''
        this.networkCount = nc
        if (info.ip) this.ip = String(info.ip)
      })
      on('change', (p) => this.onChange(Number(p)))
    },

    async onChange(s) {
      this.state = s
      if (s !== 2) this.networkName = ''
      if (s === 2) {
        this.connectMode = 1
        this.getList()
        setTimeout(() => this.getList(), 2000)
        await this.readOsDate()
        await this.readNetworkName()
      } else if (s === 4) {
        this.connectMode = 2
        this.startTime = nowSec()
        await this.deviceNetWorkCount()
        this.getList()
        if (this.networkCount.ip) this.ip = this.networkCount.ip
      }
    },

    async readOsDate() {
      try {
        const d = (await call('GetOsDate')) || {}
        this.ip = d.ip || ''
        this.startTime = Number(d.startTime) || 0
      } catch {
        // kept
      }
    },

    async readNetworkName() {
      try {
        this.networkName = (await call('GetNetworkName')) || ''
      } catch {
        this.networkName = ''
      }
    },

    // Member list: concurrent refreshes share one call; each read schedules the next.
    getList() {
      if (listCall) return listCall
      listCall = (async () => {
        try {
          const l = await call('GetNetList')
          this.list = Array.isArray(l) ? l : []
          clearTimeout(listTimer)
          listTimer = null
          if (connected(this.state)) listTimer = setTimeout(() => this.getList(), 5000)
        } catch {
          clearTimeout(listTimer)
          listTimer = null
        } finally {
          listCall = null
        }
      })()
      return listCall
    },

    async deviceNetWorkCount() {
      try {
        const d = (await call('DeviceNetWorkCount')) || {}
        const nc = { ...this.networkCount }
        for (const k of ['count', 'sum', 'ip', 'nodeId']) if (d[k] !== undefined && d[k] !== null) nc[k] = String(d[k])
        this.networkCount = nc
      } catch {
        // kept
      }
    },

    // Speed poll: only while the main window shows "/link" connected, and not while the window
    // is hidden (each reading holds a call for a second); shown again, the poll starts anew.
    getSpeed() {
      if (!speedVisibility) {
        speedVisibility = true
        document.addEventListener('visibilitychange', () => {
          if (!document.hidden) this.getSpeed()
        })
      }
      if (this.speedCheck) return
      const tick = async () => {
        if (router.currentRoute.value.path !== '/link' || !connected(this.state) || document.hidden) {
          this.speedCheck = null
          return
        }
        try {
          const s = (await call('GetSpeed')) || {}
          this.upLoad = Number(s.sent) || 0
          this.downLoad = Number(s.recv) || 0
        } catch {
          // the next turn tries again
        }
        this.speedCheck = setTimeout(tick, 1000)
      }
      this.speedCheck = setTimeout(tick, 0)
    },

    async getQuickAccess() {
      if (!connected(this.state)) return
      try {
        const l = await call('GetQuickAccess')
        this.quickAccess = Array.isArray(l) ? l : []
      } catch {
        // kept
      }
    },

    async getVersion() {
      try {
        this.version = (await call('GetVersion')) || ''
      } catch {
        // kept
      }
    },

    updateCheck() {
      return call('Update')
    },

    // Starts the installer download; a failure closes the progress dialog and shows its text.
    update(url, version) {
      if (!downloadListening) {
        downloadListening = true
        on('downLoad', (p) => {
          this.updateProgress = Number(Number(p).toFixed(2)) || 0
        })
      }
      this.updateShow = true
      call('Updates', url, version).catch(() => {
        this.updateShow = false
      })
    },

    // Joins by identifier code; resolves the validation error text, or null.
    async login(code) {
      const v = checkJoinCode(code)
      if (v === null) return null
      if (v !== 'ok') {
        notify('error', v)
        return v
      }
      try {
        await call('Login', code)
      } catch {
        // shown by the wrapper
      }
      await this.getLinkState()
      return null
    },

    async closeNet() {
      try {
        await call('Logout')
      } catch {
        // shown by the wrapper
      }
    },

    // True when the rejoin answered success; a failure is shown by the wrapper.
    async restart() {
      try {
        await call('ReStart')
        return true
      } catch {
        return false
      }
    },

    async AutoLink() {
      try {
        await call('AutoLink')
      } catch {
        // shown by the wrapper
      }
    },

    // "drop": each path in turn into the root of this device's disk, unless the disk page is open.
    ListenDrop() {
      if (dropListening) return
      dropListening = true
      on('drop', async (paths) => {
        if (router.currentRoute.value.path === '/netdisk') return
        for (const p of Array.isArray(paths) ? paths : []) await this.netdiskUpload(p)
      })
    },

    async netdiskUpload(path) {
      const name = baseName(path)
      try {
        await call('NetdiskUpload', path, '')
        notify('success', `${name} 已上传到本机网盘`)
      } catch {
        notify('error', `${name} 上传失败`)
      }
    },

    openController() {
      return links.console && openURL(links.console)
    },
    openDeviceManager() {
      return links.deviceManager && openURL(links.deviceManager)
    },
    openAbout() {
      return links.help && openURL(links.help)
    },
    openSettingsWindow() {
      return call('OpenSettingsWindow').catch(() => {})
    },
    getGrpcAddress() {
      return call('GetGrpcAddress')
    },
    setGrpcAddress(addr) {
      return call('SetGrpcAddress', addr)
    },

    // The local disk port; the first good value stays for the life of the page.
    async getNetdiskPort() {
      if (localPort) return localPort
      let n = 0
      try {
        n = Number(await netdiskPort())
      } catch {
        n = 0
      }
      const port = localPortOf(n)
      if (n > 0) localPort = port
      return port
    },

    copyText(text) {
      return copy(text)
    },

    // Settings: a read and the on/off calls of one switch.
    readSwitch(method) {
      return call(method)
    },
    writeSwitch(method, ...args) {
      return call(method, ...args)
    },

    inWebView() {
      return !!bridge()
    },
  },
})
