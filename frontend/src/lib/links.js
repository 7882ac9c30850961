// The build's outside addresses as the page uses them: an http or https address, else '' (the
// shell opens nothing else, and a control that cannot open anything is left out).
export function outsideLink(value) {
  const v = String(value ?? '').trim()
  try {
    const u = new URL(v)
    return u.protocol === 'http:' || u.protocol === 'https:' ? v : ''
  } catch {
    return ''
  }
}

export function outsideLinks(built) {
  return {
    console: outsideLink(built?.console),
    deviceManager: outsideLink(built?.deviceManager),
    help: outsideLink(built?.help),
  }
}
