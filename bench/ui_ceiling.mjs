// What chromium itself reaches against the local disk server, without the disk page: a plain
// page (no framework, nothing on screen) moving the same file in the plainest fast ways, beside
// the transfer client (netdisk_transfer) on the same server and file in the same run. It bounds
// what bench/ui_disk.mjs can show for the page.
//   node bench/ui_ceiling.mjs     (SIZE_MB=256, BUILD=build/release, MODES=..., ROUNDS=1)
// Download modes keep what they fetch as Blobs; "+save" also hands the joined Blob to the
// browser as a download and waits for the file, as the page does.
//   get-whole        one GET of the whole file (/s3/files/<key>)
//   get-rangeN       4 MiB Range GETs of that object, N in flight
//   get-apiN         the disk's 4 MiB download chunks (init, chunks, complete), N in flight
//   get-apiN-buf     get-apiN with each chunk read as an ArrayBuffer, the Blob made of them at the end
//   put-whole        PUTs of the file's 128 MiB pieces (the S3 side's largest), File slices as bodies
//   put-apiN         the disk's 4 MiB upload chunks as Blob slices, N in flight, empty sha256
//   hash-webcrypto   file.arrayBuffer() then crypto.subtle.digest
//   hash-webcryptopar  the file read as 32 MiB slices, four at a time, into one buffer, then the digest
//   hash-stream      the page's streaming SHA-256 over 16 MiB slices, on the page's thread
//   hash-worker      the same in a worker
//   put-apiN-worker  put-apiN with hash-worker beside it, the digest sent at completion
//   put-apiN-webcrypto  put-apiN with hash-webcrypto beside it
//   put-apiN-buf     put-apiN with each slice read into an ArrayBuffer as the body
//   put-apiN-mem     put-apiN with each slice read and sent as a Blob made from that memory
import { spawn, execFileSync } from 'node:child_process'
import { copyFile, mkdir, mkdtemp, rm, stat, writeFile } from 'node:fs/promises'
import { createWriteStream } from 'node:fs'
import { createHash, randomBytes } from 'node:crypto'
import { createReadStream } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort, serveDist } from '../frontend/e2e/serve.mjs'
import { launch } from '../frontend/e2e/browser.mjs'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const BUILD = path.resolve(root, process.env.BUILD || 'build/release')
const SERVE = path.join(BUILD, 'netdisk', 'netdisk_serve')
const CLI = path.join(BUILD, 'netdisk', 'client', 'netdisk_transfer')
const SIZE = Number(process.env.SIZE_MB || 256) * 1024 * 1024
const ROUNDS = Number(process.env.ROUNDS || 1)
const MODES = (
  process.env.MODES ||
  'get-whole,get-range4,get-api1,get-api4,get-api8,get-api4+save,put-whole,put-api1,put-api2,put-api3,put-api4,hash-webcrypto,hash-stream,hash-worker,put-api3-worker'
).split(',')

const mbps = (ms) => (SIZE / 1024 / 1024 / (ms / 1000)).toFixed(1)
const load = () => os.loadavg()[0].toFixed(1)
async function timed(fn) {
  const t0 = performance.now()
  await fn()
  return performance.now() - t0
}

const tmp = await mkdtemp(path.join(os.tmpdir(), 'pellora-ui-ceiling-'))
const www = path.join(tmp, 'www')
await mkdir(www)
await mkdir(path.join(tmp, 'data', 'files'), { recursive: true })
const src = path.join(tmp, 'src.bin')
const out = createWriteStream(src)
for (let left = SIZE; left > 0; left -= 8 << 20) {
  if (!out.write(randomBytes(Math.min(left, 8 << 20)))) await new Promise((r) => out.once('drain', r))
}
await new Promise((r) => out.end(r))
const want = await new Promise((resolve) => {
  const h = createHash('sha256')
  createReadStream(src).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex')))
})

for (const f of ['sha256.js', 'sha256-blocks.js']) await copyFile(path.join(root, 'frontend', 'src', 'lib', f), path.join(www, f))
await writeFile(path.join(www, 'index.html'), '<!doctype html><meta charset="utf-8"><input type="file" id="pf">')
// Reads the file it is sent in 16 MiB slices (the next one read while one is hashed) and
// answers the hex digest.
await writeFile(
  path.join(www, 'worker.js'),
  `import { Sha256 } from './sha256.js'
onmessage = async ({ data: file }) => {
  const h = new Sha256()
  const read = (at) => (at < file.size ? file.slice(at, at + (16 << 20)).arrayBuffer() : null)
  let next = read(0)
  for (let at = 0; at < file.size; at += 16 << 20) {
    const buf = await next
    next = read(at + (16 << 20)) // the next slice is read while this one is hashed
    h.update(buf)
  }
  postMessage(h.hex())
}`,
)

const port = await freePort()
const srv = await serveDist(www)
const disk = spawn(SERVE, ['--data', path.join(tmp, 'data'), '--port', String(port), '--page-origin', srv.url], { stdio: ['ignore', 'pipe', 'ignore'] })
await new Promise((r) => disk.stdout.on('data', (b) => String(b).includes('ready') && r()))
const base = `http://127.0.0.1:${port}`
const b = await launch()

async function client(tag) {
  const up = await timed(() => execFileSync(CLI, ['upload', base, src, 'cli'], { stdio: 'ignore' }))
  const down = await timed(() => execFileSync(CLI, ['download', base, path.join(tmp, 'cli-got.bin'), 'cli/src.bin'], { stdio: 'ignore' }))
  await rm(path.join(tmp, 'cli-got.bin'), { force: true })
  console.log(`transfer client (${tag}): up ${mbps(up)} MB/s, down ${mbps(down)} MB/s, load ${load()}`)
}

// The page's side of one mode; resolves the milliseconds it took.
function inPage([base, mode, want]) {
  const CH = 4 << 20
  const file = document.getElementById('pf').files[0]
  const size = file.size
  const n = Math.ceil(size / CH)
  const window = (width, fn) => {
    let k = 0
    return Promise.all(Array.from({ length: width }, async () => { while (k < n) await fn(k++) }))
  }
  const ok = async (r) => { if (!r.ok) throw new Error(`${r.url} ${r.status} ${await r.text()}`); return r }
  const json = (url, method, body) => fetch(url, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) }).then(ok).then((r) => r.json())
  const hashStream = async () => {
    const { Sha256 } = await import('./sha256.js')
    const h = new Sha256()
    for (let at = 0; at < size; at += 16 << 20) h.update(await file.slice(at, at + (16 << 20)).arrayBuffer())
    return h.hex()
  }
  const hashWorker = () => new Promise((resolve, reject) => {
    const w = new Worker('./worker.js', { type: 'module' })
    w.onmessage = (e) => { w.terminate(); resolve(e.data) }
    w.onerror = (e) => reject(new Error(e.message))
    w.postMessage(file)
  })
  const check = (hex) => { if (hex !== want) throw new Error(`digest ${hex}, want ${want}`) }
  const webcrypto = async () => {
    const d = await crypto.subtle.digest('SHA-256', await file.arrayBuffer())
    return Array.from(new Uint8Array(d), (x) => x.toString(16).padStart(2, '0')).join('')
  }
  // The file read as 32 MiB slices, four at a time, into one buffer; then the platform's digest.
  const webcryptoPar = async () => {
    const whole = new Uint8Array(size)
    const P = 32 << 20
    let k = 0
    await Promise.all(Array.from({ length: 4 }, async () => {
      while (k * P < size) { const at = k++ * P; whole.set(new Uint8Array(await file.slice(at, at + P).arrayBuffer()), at) }
    }))
    const d = await crypto.subtle.digest('SHA-256', whole)
    return Array.from(new Uint8Array(d), (x) => x.toString(16).padStart(2, '0')).join('')
  }
  const putApi = async (width, digest, body = (i) => file.slice(i * CH, Math.min(size, (i + 1) * CH))) => {
    const init = await json(`${base}/api/upload/init`, 'POST', { name: `${mode}.bin`, dir: 'page', size, chunkSize: CH })
    const id = init.taskId
    await json(`${base}/api/tasks/${id}/resume`, 'POST')
    const sha = digest ? digest() : Promise.resolve('')
    await window(width, async (i) => fetch(`${base}/api/upload/chunk?taskId=${id}&index=${i}`, { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: await body(i) }).then(ok))
    const hex = await sha
    if (digest) check(hex)
    await json(`${base}/api/upload/complete?taskId=${id}`, 'POST', { sha256: hex, overwrite: true })
  }
  const getApi = async (width, as = 'blob') => {
    const init = await json(`${base}/api/download/init`, 'POST', { path: 'cli/src.bin', chunkSize: CH })
    const id = init.taskId
    await json(`${base}/api/tasks/${id}/resume`, 'POST')
    const parts = new Array(n)
    await window(width, async (i) => { parts[i] = await fetch(`${base}/api/download/chunk?taskId=${id}&index=${i}`).then(ok).then((r) => r[as]()) })
    await json(`${base}/api/download/complete?taskId=${id}`, 'POST')
    return new Blob(parts)
  }
  const getRange = async (width) => {
    const parts = new Array(n)
    await window(width, async (i) => { parts[i] = await fetch(`${base}/s3/files/cli/src.bin`, { headers: { Range: `bytes=${i * CH}-${Math.min(size, (i + 1) * CH) - 1}` } }).then(ok).then((r) => r.blob()) })
    return new Blob(parts)
  }
  const save = (blob) => {
    const a = document.createElement('a')
    a.href = URL.createObjectURL(blob)
    a.download = 'got.bin'
    document.body.append(a)
    a.click()
    a.remove()
  }
  const run = async () => {
    const [verb, how, extra] = mode.split(/[-+]/)
    const width = Number(how.replace(/\D/g, '')) || 1
    let got
    if (verb === 'get' && how === 'whole') got = await fetch(`${base}/s3/files/cli/src.bin`).then(ok).then((r) => r.blob())
    else if (verb === 'get' && how.startsWith('range')) got = await getRange(width)
    else if (verb === 'get') got = await getApi(width, extra === 'buf' ? 'arrayBuffer' : 'blob')
    else if (verb === 'put' && how === 'whole') {
      for (let at = 0; at < size; at += 128 << 20) await fetch(`${base}/s3/files/page/${mode}.${at}`, { method: 'PUT', body: file.slice(at, at + (128 << 20)) }).then(ok)
    }
    else if (verb === 'put' && extra === 'buf') await putApi(width, null, (i) => file.slice(i * CH, (i + 1) * CH).arrayBuffer())
    else if (verb === 'put' && extra === 'mem') await putApi(width, null, async (i) => new Blob([await file.slice(i * CH, (i + 1) * CH).arrayBuffer()]))
    else if (verb === 'put') await putApi(width, { worker: hashWorker, webcrypto, webcryptopar: webcryptoPar }[extra])
    else if (how === 'webcrypto') check(await webcrypto())
    else if (how === 'webcryptopar') check(await webcryptoPar())
    else if (how === 'stream') check(await hashStream())
    else if (how === 'worker') check(await hashWorker())
    else throw new Error(`unknown mode ${mode}`)
    if (got && got.size !== size) throw new Error(`got ${got.size} bytes, want ${size}`)
    if (mode.endsWith('+save')) save(got)
  }
  const t0 = performance.now()
  return run().then(() => performance.now() - t0)
}

try {
  await client('before')
  const page = await b.ctx.newPage()
  await page.goto(`${srv.url}/index.html`)
  await page.locator('#pf').setInputFiles(src)
  for (let round = 0; round < ROUNDS; round++) {
    for (const mode of MODES) {
      let ms
      if (mode.endsWith('+save')) {
        const t0 = performance.now()
        const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.evaluate(inPage, [base, mode, want])])
        const file = await dl.path()
        ms = performance.now() - t0
        if ((await stat(file)).size !== SIZE) throw new Error(`saved file has the wrong size`)
        await dl.delete()
      } else {
        ms = await page.evaluate(inPage, [base, mode, want])
      }
      console.log(`${mode.padEnd(18)} ${mbps(ms).padStart(7)} MB/s  load ${load()}`)
    }
  }
  await client('after')
} finally {
  await b.close()
  await srv.close()
  disk.kill('SIGTERM')
  await rm(tmp, { recursive: true, force: true })
}
