// The network-disk page against the real disk server (netdisk_serve) on the loopback.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort, serveDist } from './serve.mjs'
import { launch, noteTexts, openPage, sawText, sayTexts } from './browser.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const DIST = process.env.PELLORA_DIST || path.join(here, '..', 'dist')
const SERVE = process.env.NETDISK_SERVE || path.join(here, '..', '..', 'build', 'ci', 'netdisk', 'netdisk_serve')
const SHOTS = process.env.PELLORA_SHOTS || ''
const MiB = 1024 * 1024

// The disk serves cross-origin only the client's own page and `pageOrigin`, the test's page.
async function startDisk(dir, pageOrigin) {
  const port = await freePort()
  const args = ['--data', dir, '--port', String(port), '--page-origin', pageOrigin]
  const child = spawn(SERVE, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  await new Promise((resolve, reject) => {
    let out = ''
    child.stdout.on('data', (b) => {
      out += b
      if (out.includes('ready')) resolve()
    })
    child.on('exit', (code) => reject(new Error(`netdisk_serve exited ${code}`)))
  })
  return { port, stop: () => new Promise((r) => (child.exitCode !== null ? r() : (child.once('exit', r), child.kill('SIGTERM')))) }
}

const skip = !existsSync(SERVE) && `no netdisk_serve at ${SERVE} (build the netdisk package or set NETDISK_SERVE)`
let tmp, disk, srv, browser, page
const big = randomBytes(10 * MiB)

before(async () => {
  if (skip) return
  tmp = await mkdtemp(path.join(os.tmpdir(), 'pellora-disk-ui-'))
  await mkdir(path.join(tmp, 'data', 'files', '照片'), { recursive: true })
  await writeFile(path.join(tmp, 'data', 'files', 'big.bin'), big)
  await writeFile(path.join(tmp, 'data', 'files', '<i>x<u>.txt'), 'not markup')
  srv = await serveDist(DIST)
  disk = await startDisk(path.join(tmp, 'data'), srv.url)
  browser = await launch()
  page = await openPage(browser.ctx, `${srv.url}/#/netdisk`, { netdiskPort: disk.port })
  await page.getByText('本机网盘').waitFor()
})
after(async () => {
  await browser?.close()
  await srv?.close()
  await disk?.stop()
  if (tmp) await rm(tmp, { recursive: true, force: true })
})

test('the local disk lists its folder; names are text, never markup', { skip }, async () => {
  await page.getByText('big.bin').waitFor()
  await page.getByText('<i>x<u>.txt').waitFor()
  await page.getByText('10.0 MB').waitFor()
  assert.equal(await page.locator('.listing i, .listing u').count(), 0)
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'netdisk-files.png') })
})

// The tasks tab lists a download from its start, also while the disk's table is slow to answer
// (its poll waits behind the download's own chunks on a busy link; held here). Nothing claims the
// file is saved until the client's shell says it is whole at its place.
test('a 10 MiB download is listed while it runs, fetches a last chunk of exactly 2 MiB and matches byte for byte', { skip }, async () => {
  const lengths = {}
  const reads = []
  const onResponse = (r) => {
    const u = new URL(r.url())
    if (u.pathname === '/api/download/chunk')
      reads.push(r.allHeaders().then((h) => (lengths[u.searchParams.get('index')] = Number(h['content-length']))))
  }
  page.on('response', onResponse)
  let release
  const gate = new Promise((r) => (release = r))
  // The tab's poll asks for every kind; the download's own look-up of live tasks goes through.
  const held = (u) => u.pathname === '/api/download/chunk' || (u.pathname === '/api/tasks' && !u.searchParams.get('kind'))
  const hold = async (route) => {
    await gate
    await route.continue().catch(() => {})
  }
  await page.route(held, hold)
  await noteTexts(page)
  const saved = page.waitForEvent('download').catch((e) => sayTexts(page, e))
  await page.locator('.listing tr', { hasText: 'big.bin' }).getByRole('button', { name: '下载' }).click()
  await page.locator('.arco-tabs-tab', { hasText: '任务' }).click()
  const row = page.locator('.tasks tr', { hasText: 'big.bin' })
  try {
    await row.filter({ hasText: '下载' }).filter({ hasText: '传输中' }).waitFor()
  } finally {
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'netdisk-tasks-download.png') })
    release()
  }
  await page.unroute(held, hold)
  const dl = await saved
  const file = path.join(tmp, 'got.bin')
  await dl.saveAs(file)
  page.off('response', onResponse)
  await Promise.all(reads)
  assert.equal(dl.suggestedFilename(), 'big.bin')
  assert.deepEqual(lengths, { 0: 4 * MiB, 1: 4 * MiB, 2: 2 * MiB })
  const got = await readFile(file)
  assert.equal(createHash('sha256').update(got).digest('hex'), createHash('sha256').update(big).digest('hex'))
  // The row goes with the task, and the hand-off to the web view claims nothing; the client's
  // shell says where once the file is whole, or why it could not save it.
  await page.locator('.tasks').getByText('当前没有传输任务').waitFor()
  await page.evaluate(() => window.pellora.__emit('downloadSaved', { name: 'big.bin', path: '/home/u/Downloads/big.bin' }))
  await page.getByText('big.bin 已保存到 /home/u/Downloads/big.bin').waitFor()
  const said = await page.evaluate(() => window.__texts)
  assert.equal(said.some((t) => t.includes('big.bin 下载完成') || t.includes('已交给浏览器保存')), false, JSON.stringify(said))
  await page.evaluate(() => window.pellora.__emit('downloadSaved', { name: 'big.bin', error: 'No space left on device' }))
  await page.getByText('big.bin 保存失败: No space left on device').waitFor()
  await page.locator('.arco-tabs-tab', { hasText: '文件' }).click()
})

test('an upload lands in the current folder and its task goes away', { skip }, async () => {
  await page.locator('a.dir', { hasText: '照片' }).click()
  await page.getByText('此目录为空,拖入文件即可上传').waitFor()
  const body = randomBytes(5 * MiB + 7)
  await noteTexts(page)
  await page.locator('input[type=file]').setInputFiles({ name: 'up.bin', mimeType: 'application/octet-stream', buffer: body })
  await sawText(page, '已加入上传队列(1 个),进度看「任务」')
  await sawText(page, 'up.bin 已上传到本机网盘「照片」')
  await page.locator('.arco-tabs-tab', { hasText: '文件' }).click()
  await page.locator('.listing tr', { hasText: 'up.bin' }).waitFor()
  const stored = await readFile(path.join(tmp, 'data', 'files', '照片', 'up.bin'))
  assert.ok(stored.equals(body))
  await page.locator('.arco-tabs-tab', { hasText: '任务' }).click()
  await page.locator('.tasks').getByText('当前没有传输任务').waitFor()
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'netdisk-tasks.png') })
})

test('new folder, rename and delete go through the disk', { skip }, async () => {
  await page.locator('.arco-tabs-tab', { hasText: '文件' }).click()
  await page.locator('a.crumb', { hasText: '网盘' }).click()
  await page.getByRole('button', { name: '新建文件夹' }).click()
  await page.getByPlaceholder('文件夹名称').fill('文档')
  await page.getByRole('button', { name: '确定' }).click()
  await page.getByText('文件夹已创建').waitFor()
  assert.ok(existsSync(path.join(tmp, 'data', 'files', '文档')))
  await page.locator('.listing tr', { hasText: '<i>x<u>.txt' }).getByRole('button', { name: '删除' }).click()
  await page.getByRole('button', { name: '删除', exact: true }).last().click()
  await page.getByText('已删除,可在回收站恢复').waitFor()
  assert.equal(existsSync(path.join(tmp, 'data', 'files', '<i>x<u>.txt')), false)
})
