// Leaving the device mesh: one or two confirmations, then UnbindDevice.
import { Modal } from '@arco-design/web-vue'
import { call, notify } from './bridge.js'

function confirm(title, content, okText) {
  return new Promise((resolve) => {
    Modal.confirm({ title, content, okText, onOk: () => resolve(true), onCancel: () => resolve(false) })
  })
}

// Resolves true when the device was unbound.
export async function unbindFlow() {
  let bound = false
  try {
    bound = ((await call('CheckDeviceTunnel')) || {}).bound === true
  } catch {
    bound = false
  }
  if (bound) {
    if (!(await confirm('检测到网络隧道', '退出设备组网将移除本设备上的网络隧道，是否继续？', '继续'))) return false
    if (!(await confirm('二次确认', '再次确认：退出后隧道将被删除且不可恢复，确定退出设备组网吗？', '确认退出'))) return false
  } else if (
    !(await confirm('退出设备组网', '退出后本设备将被解绑并断开设备组网，需重新绑定才能再次使用。', '确认退出'))
  ) {
    return false
  }
  try {
    await call('UnbindDevice')
    notify('success', '已退出设备组网')
    return true
  } catch {
    return false
  }
}
