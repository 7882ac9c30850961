// Transfer speed from time-stamped byte counts.

export const METER_WINDOW_MS = 4000

export class Meter {
  constructor(now = () => Date.now()) {
    this.now = now
    this.samples = []
    this.done = 0
  }

  set(done) {
    this.done = done
    this.samples.push([this.now(), done])
    this.trim()
  }

  add(n) {
    this.set(this.done + n)
  }

  // Keeps the last 4 s of samples, at least two.
  trim() {
    const edge = this.now() - METER_WINDOW_MS
    while (this.samples.length > 2 && this.samples[0][0] < edge) this.samples.shift()
  }

  speed() {
    this.trim()
    if (this.samples.length < 2) return 0
    const [t0, b0] = this.samples[0]
    const [t1, b1] = this.samples[this.samples.length - 1]
    return t1 > t0 ? ((b1 - b0) * 1000) / (t1 - t0) : 0
  }
}

// Speed of a task this page does not transfer: the change of doneBytes between two polls at
// most 10 s apart; null when it cannot be told.
export function polledSpeed(prev, cur, prevAt, curAt) {
  if (!prev || !cur || curAt <= prevAt || curAt - prevAt > 10000) return null
  return Math.max(0, ((cur.doneBytes - prev.doneBytes) * 1000) / (curAt - prevAt))
}
