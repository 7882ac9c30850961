// The settings window's switches: how each is read, turned on and off, and what is said after.
const SAVED = '设置已保存'
const RESTART = '修改成功，重启应用生效'

export const SETTINGS = [
  {
    title: '网络设置',
    items: [
      { key: 'inside', label: '内网放行', line: '允许内网设备访问本机服务', read: 'GetInsideNetwork', on: ['SetInsideNetwork', true], off: ['SetInsideNetwork', false], notice: SAVED, initial: false },
      { key: 'firewall', label: '防火墙状态', line: '控制系统防火墙放行规则', read: 'FireWallCheck', on: ['FireWallOpen'], off: ['FireWallClose'], notice: SAVED, initial: false },
      { key: 'relay', label: '作为中继', line: '允许本机为其他节点提供中继服务，重启应用后生效', read: 'GetRelayState', on: ['SetRelayState', true], off: ['SetRelayState', false], notice: RESTART, initial: false },
    ],
  },
  {
    title: '文件传输',
    items: [
      { key: 'share', label: '网盘共享', line: '允许同一网络中的其他成员使用本机网盘；关闭后不影响本机的网盘页面。若成员仍无法连接，请检查「内网放行」和系统防火墙。', read: 'GetNetdiskShare', on: ['SetNetdiskShare', true], off: ['SetNetdiskShare', false], notice: '', initial: true },
      { key: 'window', label: '文件传输窗口', line: '关闭后拖拽或接收文件时不弹出传输窗口', read: 'GetTransferWindowState', on: ['SetTransferWindowState', true], off: ['SetTransferWindowState', false], notice: SAVED, initial: true },
    ],
  },
  {
    title: '应用设置',
    items: [
      { key: 'auto', label: '开机启动', line: '系统启动时自动运行应用', read: 'GetAutoState', on: ['OpenAutoStart'], off: ['CloseAutoStart'], notice: SAVED, initial: false },
      { key: 'log', label: '日志', line: '记录应用运行日志，关闭不影响崩溃日志', read: 'GetLoggerStatus', on: ['ChangeLogStatus', true], off: ['ChangeLogStatus', false], notice: SAVED, initial: false },
      { key: 'broadcast', label: '二层组网', line: '启用二层网络转发能力，重启应用后生效', read: 'GetBroadcastState', on: ['SetBroadcastState', true], off: ['SetBroadcastState', false], notice: RESTART, initial: false },
    ],
  },
]
