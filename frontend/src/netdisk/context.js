// The disk page's state shared by its tabs: the disk, its permissions, its tasks and the
// page's transfers. The queues and transfer bookkeeping live as long as the page.
import { reactive, shallowRef } from 'vue'
import { DiskClient } from '../lib/diskapi.js'
import { TransferQueues } from '../lib/queue.js'
import { Transfers } from '../lib/transfers.js'
import { isAllowed, disabledActions } from '../lib/address.js'
import { actionLabel } from '../lib/diskerror.js'
import { mergeTasks } from '../lib/diskview.js'
import { notify, on } from '../bridge.js'

export const queues = new TransferQueues()
const transfersByAddr = new Map()

// The web view saves a finished download where the desktop keeps downloads; the client's shell
// then says where (or why it could not), once per page load.
on('downloadSaved', (p) => {
  if (!p || !p.name) return
  if (p.path) notify('success', `${p.name} 已保存到 ${p.path}`)
  else notify('error', `${p.name} 保存失败: ${p.error || '未知错误'}`)
})

function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = name
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 60000)
}

export function transfersFor(addr) {
  let t = transfersByAddr.get(addr)
  if (!t) {
    t = new Transfers(new DiskClient(addr), queues, { save: saveBlob })
    transfersByAddr.set(addr, t)
  }
  return t
}

export function makeDiskState() {
  return reactive({
    remote: false,
    addr: '',
    name: '',
    perms: null,
    tasks: [],
    polledAt: 0,
    speeds: {},
    queueTick: 0,
    transfers: shallowRef(null),
    // The tasks tab's rows: the polled table and this page's transfers not in it yet.
    shownTasks() {
      void this.queueTick
      return mergeTasks(this.tasks, this.transfers?.runningTasks())
    },
    allowed(action) {
      return isAllowed(this.perms, action, this.remote)
    },
    offLabels() {
      return disabledActions(this.perms).map(actionLabel)
    },
    refusedTip(action) {
      return `${this.remote ? '对方' : '本机'}已关闭「${actionLabel(action)}」`
    },
  })
}
