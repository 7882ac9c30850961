// The disk page's upload path taken apart, in chromium against the local disk server: the
// same chunk requests sent one, two or three at a time, from Blob slices or ArrayBuffers, the
// whole-file SHA-256 alone (read, digest) and beside the chunks.
//   node bench/ui_upload_paths.mjs     (SIZE_MB=128, MODES=blob1,blob2,...; BUILD=build/release)
// Each line: the mode and its throughput over the file, with the load at its end.
import { spawn } from 'node:child_process'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { createWriteStream } from 'node:fs'
import { randomBytes } from 'node:crypto'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveDist } from '../frontend/e2e/serve.mjs'
import { launch, openPage } from '../frontend/e2e/browser.mjs'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const BUILD = path.resolve(root, process.env.BUILD || 'build/release')
const DIST = process.env.PELLORA_DIST || path.join(root, 'frontend', 'dist')
const SIZE = Number(process.env.SIZE_MB || 128) << 20
const tmp = await mkdtemp(path.join(os.tmpdir(), 'pellora-upload-paths-'))
await mkdir(path.join(tmp, 'data', 'files'), { recursive: true })
const src = path.join(tmp, 'src.bin')
const out = createWriteStream(src)
for (let left = SIZE; left > 0; left -= 8 << 20) out.write(randomBytes(Math.min(left, 8 << 20)))
await new Promise((r) => out.end(r))
const probe = net.createServer()
await new Promise((r) => probe.listen(0, '127.0.0.1', r))
const { port } = probe.address()
await new Promise((r) => probe.close(r))
const srv = await serveDist(DIST)
const disk = spawn(path.join(BUILD, 'netdisk', 'netdisk_serve'), ['--data', path.join(tmp, 'data'), '--port', String(port), '--page-origin', srv.url], { stdio: ['ignore', 'pipe', 'ignore'] })
await new Promise((r) => disk.stdout.on('data', (b) => String(b).includes('ready') && r()))
const b = await launch()
try {
  const page = await openPage(b.ctx, `${srv.url}/#/upload`, {})
  await page.evaluate(() => { const i = document.createElement('input'); i.type = 'file'; i.id = 'pf'; document.body.append(i) })
  await page.locator('#pf').setInputFiles(src)
  for (const mode of (process.env.MODES || 'blob1,blob2,blob3,buf1,read,hash,digest,dig1,dig2').split(',')) {
    const ms = await page.evaluate(async ([port, mode]) => {
      const file = document.getElementById('pf').files[0]
      const base = `http://127.0.0.1:${port}`
      const CH = 4 << 20
      const t0 = performance.now()
      if (mode === 'read') { await file.arrayBuffer(); return performance.now() - t0 }
      if (mode === 'readsl') { const n = Math.ceil(file.size / CH); for (let i = 0; i < n; i++) await file.slice(i * CH, (i + 1) * CH).arrayBuffer(); return performance.now() - t0 }
      if (mode === 'hash') { const b = await file.arrayBuffer(); const t1 = performance.now(); await crypto.subtle.digest('SHA-256', b); return (performance.now() - t1) }
      if (mode === 'digest') { await crypto.subtle.digest('SHA-256', await file.arrayBuffer()); return performance.now() - t0 }
      const init = await (await fetch(`${base}/api/upload/init`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: mode + '.bin', dir: '', size: file.size, chunkSize: CH }) })).json()
      const id = init.taskId
      await fetch(`${base}/api/tasks/${id}/resume`, { method: 'POST' })
      const n = Math.ceil(file.size / CH)
      const put = (i, body) => fetch(`${base}/api/upload/chunk?taskId=${id}&index=${i}`, { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body }).then((r) => { if (!r.ok) throw new Error('chunk ' + r.status) })
      const sl = (i) => file.slice(i * CH, Math.min(file.size, (i + 1) * CH))
      if (mode === 'blob1') for (let i = 0; i < n; i++) await put(i, sl(i))
      const xput = (i, body) => new Promise((res, rej) => { const x = new XMLHttpRequest(); x.open('POST', `${base}/api/upload/chunk?taskId=${id}&index=${i}`); x.setRequestHeader('Content-Type', 'application/octet-stream'); x.onload = () => (x.status < 300 ? res() : rej(new Error('xhr ' + x.status))); x.onerror = () => rej(new Error('xhr')); x.send(body) })
      if (mode === 'xhr1') for (let i = 0; i < n; i++) await xput(i, sl(i))
      if (mode === 'mem1') for (let i = 0; i < n; i++) await put(i, new Blob([await sl(i).arrayBuffer()]))
      if (mode === 'memdig2') { const d = crypto.subtle.digest('SHA-256', await file.arrayBuffer()); let k = 0; await Promise.all(Array.from({ length: 2 }, async () => { while (k < n) { const i = k++; await put(i, sl(i)) } })); await d }
      if (mode === 'dig2') { const d = file.arrayBuffer().then((b) => crypto.subtle.digest('SHA-256', b)); let k = 0; await Promise.all(Array.from({ length: 2 }, async () => { while (k < n) { const i = k++; await put(i, sl(i)) } })); await d }
      if (mode === 'dig1') { const d = file.arrayBuffer().then((b) => crypto.subtle.digest('SHA-256', b)); for (let i = 0; i < n; i++) await put(i, sl(i)); await d }
      if (mode === 'buf2') { let k = 0; await Promise.all(Array.from({ length: 2 }, async () => { while (k < n) { const i = k++; await put(i, await sl(i).arrayBuffer()) } })) }
      if (mode === 'whole2') { const whole = new Uint8Array(file.size); let k = 0; await Promise.all(Array.from({ length: 2 }, async () => { while (k < n) { const i = k++; const b = new Uint8Array(await sl(i).arrayBuffer()); whole.set(b, i * CH); await put(i, b) } })); await crypto.subtle.digest('SHA-256', whole) }
      if (mode === 'buf1') for (let i = 0; i < n; i++) await put(i, await sl(i).arrayBuffer())
      if (mode === 'bufpre') { let next = sl(0).arrayBuffer(); for (let i = 0; i < n; i++) { const buf = await next; if (i + 1 < n) next = sl(i + 1).arrayBuffer(); await put(i, buf) } }
      if (mode.startsWith('blob') && mode !== 'blob1') { const c = Number(mode.slice(4)); let k = 0; await Promise.all(Array.from({ length: c }, async () => { while (k < n) { const i = k++; await put(i, sl(i)) } })) }
      const done = await fetch(`${base}/api/upload/complete?taskId=${id}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sha256: '', overwrite: true }) })
      if (!done.ok) throw new Error('complete ' + done.status + (await done.text()))
      return performance.now() - t0
    }, [port, mode])
    console.log(mode.padEnd(8), ((SIZE / 1048576) / (ms / 1000)).toFixed(1), 'MB/s', `load ${os.loadavg()[0].toFixed(1)}`)
  }
} finally {
  await b.close(); await srv.close(); disk.kill('SIGTERM'); await rm(tmp, { recursive: true, force: true })
}
