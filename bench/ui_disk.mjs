// Upload and download between chromium (the disk page) and the local disk server over the
// loopback, against the transfer client (netdisk_transfer) on the same server and file in the
// same run; and the page's peak script heap during the download.
//   node bench/ui_disk.mjs            (SIZE_MB=256; BUILD=build/ci; needs frontend/dist built)
// Goals: each direction ≥ 60% of the transfer client's throughput; peak heap ≤ 1.5× the file.
import { spawn, execFileSync } from 'node:child_process'
import { mkdir, mkdtemp, rm, stat } from 'node:fs/promises'
import { createWriteStream } from 'node:fs'
import { randomBytes } from 'node:crypto'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort, serveDist } from '../frontend/e2e/serve.mjs'
import { launch, openPage } from '../frontend/e2e/browser.mjs'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const BUILD = path.resolve(root, process.env.BUILD || 'build/ci')
const SERVE = path.join(BUILD, 'netdisk', 'netdisk_serve')
const CLI = path.join(BUILD, 'netdisk', 'client', 'netdisk_transfer')
const DIST = process.env.PELLORA_DIST || path.join(root, 'frontend', 'dist')
const SIZE = Number(process.env.SIZE_MB || 256) * 1024 * 1024

async function makeFile(file) {
  const out = createWriteStream(file)
  for (let left = SIZE; left > 0; left -= 8 << 20) {
    if (!out.write(randomBytes(Math.min(left, 8 << 20)))) await new Promise((r) => out.once('drain', r))
  }
  await new Promise((r) => out.end(r))
}

const mbps = (ms) => (SIZE / 1024 / 1024 / (ms / 1000)).toFixed(1)
function timed(fn) {
  const t0 = performance.now()
  return Promise.resolve(fn()).then(() => performance.now() - t0)
}

const tmp = await mkdtemp(path.join(os.tmpdir(), 'pellora-ui-bench-'))
const data = path.join(tmp, 'data')
await mkdir(path.join(data, 'files'), { recursive: true })
const src = path.join(tmp, 'src.bin')
await makeFile(src)
const port = await freePort()
const srv = await serveDist(DIST)
const disk = spawn(SERVE, ['--data', data, '--port', String(port), '--page-origin', srv.url], { stdio: ['ignore', 'pipe', 'ignore'] })
await new Promise((r) => disk.stdout.on('data', (b) => String(b).includes('ready') && r()))
const base = `http://127.0.0.1:${port}`
const b = await launch()
try {
  const cliUp = await timed(() => execFileSync(CLI, ['upload', base, src, 'cli'], { stdio: 'ignore' }))
  const cliDown = await timed(() => execFileSync(CLI, ['download', base, path.join(tmp, 'cli-got.bin'), 'cli/src.bin'], { stdio: 'ignore' }))

  const page = await openPage(b.ctx, `${srv.url}/#/netdisk`, { netdiskPort: port })
  await page.getByText('本机网盘').waitFor()
  // When the page's upload requests start and end: the chunks' span, and the wait between the
  // last chunk and the completion request (the digest still being computed).
  const seen = {}
  let workers = 0
  page.on('worker', () => workers++)
  const note = (what) => (r) => {
    const p = new URL(r.url()).pathname
    if (p === '/api/upload/chunk' || p === '/api/upload/complete') seen[`${what} ${p}`] = [seen[`${what} ${p}`]?.[0] ?? performance.now(), performance.now()]
  }
  page.on('request', note('start'))
  page.on('requestfinished', note('end'))
  const uiUp = await timed(async () => {
    await page.locator('input[type=file]').setInputFiles(src)
    await page.locator('.arco-tabs-tab', { hasText: '文件' }).click()
    await page.locator('.listing tr', { hasText: 'src.bin' }).waitFor({ timeout: 600000 })
  })
  page.removeAllListeners('request')
  page.removeAllListeners('requestfinished')
  const chunks = seen['end /api/upload/chunk'][1] - seen['start /api/upload/chunk'][0]
  const digestWait = seen['start /api/upload/complete'][0] - seen['end /api/upload/chunk'][1]
  const cdp = await b.ctx.newCDPSession(page)
  let peak = 0
  let sampling = true
  const sampler = (async () => {
    while (sampling) {
      const h = await cdp.send('Runtime.getHeapUsage')
      peak = Math.max(peak, h.usedSize + (h.embedderHeapUsedSize || 0) + (h.backingStorageSize || 0))
      await new Promise((r) => setTimeout(r, 50))
    }
  })()
  let dl
  const uiDown = await timed(async () => {
    ;[dl] = await Promise.all([
      page.waitForEvent('download', { timeout: 600000 }),
      page.locator('.listing tr', { hasText: 'src.bin' }).getByRole('button', { name: '下载' }).click(),
    ])
    await dl.path()
  })
  sampling = false
  await sampler
  const got = await stat(await dl.path())
  if (got.size !== SIZE) throw new Error(`download has ${got.size} bytes, want ${SIZE}`)
  const load = os.loadavg()[0].toFixed(1)
  console.log(`file ${SIZE >> 20} MiB, load ${load} on ${os.cpus().length} cores`)
  console.log(`upload   page ${mbps(uiUp)} MB/s, transfer client ${mbps(cliUp)} MB/s, ratio ${(cliUp / uiUp).toFixed(2)} (goal ≥ 0.60)`)
  console.log(`         chunks ${(chunks / 1000).toFixed(2)} s (${mbps(chunks)} MB/s), then ${(Math.max(0, digestWait) / 1000).toFixed(2)} s for the digest before the completion (${workers ? 'hashed in a worker' : 'hashed on the page'})`)
  console.log(`download page ${mbps(uiDown)} MB/s, transfer client ${mbps(cliDown)} MB/s, ratio ${(cliDown / uiDown).toFixed(2)} (goal ≥ 0.60)`)
  console.log(`peak script heap during the download ${(peak / SIZE).toFixed(2)}× the file (goal ≤ 1.5×)`)
} finally {
  await b.close()
  await srv.close()
  disk.kill('SIGTERM')
  await rm(tmp, { recursive: true, force: true })
}
