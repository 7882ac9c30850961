// The page's only ways out to the client: window.pellora's call, on, openURL and copy.
import { Message } from '@arco-design/web-vue'
import { makeCaller, readPort } from './lib/call.js'

export function bridge() {
  return typeof window !== 'undefined' ? window.pellora : undefined
}

export function notify(kind, text) {
  if (!text) return
  if (kind === 'success') Message.success(text)
  else if (kind === 'warning') Message.warning(text)
  else if (kind === 'info') Message.info(text)
  else Message.error(text)
}

export const call = makeCaller(bridge, notify)

export function netdiskPort() {
  return readPort(bridge)
}

export function on(event, fn) {
  const b = bridge()
  return b ? b.on(event, fn) : () => {}
}

export function openURL(url) {
  const b = bridge()
  if (b) return b.openURL(url).catch(() => {})
  window.open(url, '_blank', 'noopener')
  return Promise.resolve()
}

// Resolves true when the text reached the clipboard.
export async function copy(text) {
  const b = bridge()
  try {
    if (b) await b.copy(String(text))
    else await navigator.clipboard.writeText(String(text))
    return true
  } catch {
    return false
  }
}
