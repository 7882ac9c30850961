// The disk page against another member's disk: netdisk_serve in a network namespace of its own,
// reached from the browser over a veth at 10.1.<n>.9 (root only; skipped otherwise).
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveDist } from './serve.mjs'
import { launch, openPage } from './browser.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const DIST = process.env.PELLORA_DIST || path.join(here, '..', 'dist')
const SERVE = process.env.NETDISK_SERVE || path.join(here, '..', '..', 'build', 'ci', 'netdisk', 'netdisk_serve')
const SHOTS = process.env.PELLORA_SHOTS || ''
const NS = `wu${process.pid}d`
const HOST_END = `wu${process.pid}a`
const NS_END = `wu${process.pid}b`
// The disk's address, routed in the machine's own namespace: each run takes a /24 of 10.1.0.0/16
// that no other run (a second copy of the suite, say) has routed.
let REMOTE, HOST_ADDR

const ip = (...a) => execFileSync('ip', a, { stdio: 'pipe' })
function canNamespace() {
  if (process.getuid?.() !== 0 || !existsSync(SERVE)) return false
  try {
    execFileSync('ip', ['-V'], { stdio: 'pipe' })
    return true
  } catch {
    return false
  }
}
const skip = !canNamespace() && 'needs root, ip netns and netdisk_serve'

let tmp, srv, browser
const disks = []

// The disk serves cross-origin only the client's own page and the origin named here, the
// test's page.
function startDisk(dir, port, share) {
  const args = ['--data', dir, '--port', String(port), `--share=${share}`, '--page-origin', srv.url]
  const child = spawn('ip', ['netns', 'exec', NS, SERVE, ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  disks.push(child)
  return new Promise((resolve, reject) => {
    let out = ''
    child.stdout.on('data', (b) => {
      out += b
      if (out.includes('ready')) resolve(child)
    })
    child.on('exit', (code) => reject(new Error(`netdisk_serve exited ${code}`)))
  })
}

function stop(child) {
  return new Promise((r) => (child.exitCode !== null || child.signalCode ? r() : (child.once('exit', r), child.kill('SIGTERM'))))
}

before(async () => {
  if (skip) return
  tmp = await mkdtemp(path.join(os.tmpdir(), 'pellora-remote-ui-'))
  ip('netns', 'add', NS)
  ip('link', 'add', HOST_END, 'type', 'veth', 'peer', 'name', NS_END)
  ip('link', 'set', NS_END, 'netns', NS)
  ip('link', 'set', HOST_END, 'up')
  for (let k = 0; k < 250 && !REMOTE; k++) {
    const n = ((process.pid + k) % 250) + 1
    try {
      ip('route', 'add', `10.1.${n}.9/32`, 'dev', HOST_END)
    } catch (e) {
      if (String(e.stderr).includes('File exists')) continue
      throw e
    }
    ;[REMOTE, HOST_ADDR] = [`10.1.${n}.9`, `10.1.${n}.1`]
  }
  if (!REMOTE) throw new Error('every 10.1.<n>.9 is routed already')
  ip('addr', 'add', `${HOST_ADDR}/32`, 'dev', HOST_END)
  ip('netns', 'exec', NS, 'ip', 'addr', 'add', `${REMOTE}/24`, 'dev', NS_END)
  ip('netns', 'exec', NS, 'ip', 'link', 'set', NS_END, 'up')
  ip('netns', 'exec', NS, 'ip', 'link', 'set', 'lo', 'up')
  ip('netns', 'exec', NS, 'ip', 'route', 'add', `${HOST_ADDR}/32`, 'dev', NS_END)
  for (const [name, share] of [['open', 'on'], ['closed', 'off']]) {
    await mkdir(path.join(tmp, name, 'files'), { recursive: true })
    await writeFile(path.join(tmp, name, 'files', `${name}.txt`), name)
  }
  srv = await serveDist(DIST)
  await startDisk(path.join(tmp, 'open'), 18091, 'on')
  await startDisk(path.join(tmp, 'closed'), 18092, 'off')
  browser = await launch()
})

after(async () => {
  await browser?.close()
  await srv?.close()
  for (const d of disks) await stop(d)
  if (!skip) {
    try {
      ip('netns', 'del', NS)
    } catch {}
    try {
      ip('link', 'del', HOST_END)
    } catch {}
  }
  if (tmp) await rm(tmp, { recursive: true, force: true })
})

const remotePage = (port) => openPage(browser.ctx, `${srv.url}/#/netdisk?target=${REMOTE}&name=nas&port=${port}`, {})

test('a member disk with sharing on lists its files under the member name', { skip }, async () => {
  const page = await remotePage(18091)
  await page.getByText('nas 的网盘').waitFor()
  await page.locator('.listing tr', { hasText: 'open.txt' }).waitFor()
  await page.getByText(REMOTE, { exact: true }).hover()
  await page.getByText(`对端网盘地址 http://${REMOTE}:18091`).waitFor()
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'netdisk-remote.png') })
  await page.close()
})

test('the 网盘 button of a member card, its address as GetNetList gives it, opens that disk', { skip }, async () => {
  const row = { name: 'nas', ip: `${REMOTE}/24`, status: '在线', mode: '直连', rtt: '1', endpoint: `${REMOTE}:18091` }
  const page = await openPage(browser.ctx, `${srv.url}/#/admin`, { replies: { GetNowState: 2, GetNetList: [row] } })
  await page.locator('.member', { hasText: 'nas' }).getByRole('button', { name: '网盘' }).click()
  await page.getByText('nas 的网盘').waitFor()
  await page.locator('.listing tr', { hasText: 'open.txt' }).waitFor()
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'netdisk-from-card.png') })
  await page.close()
})

test('a member disk with sharing off says so', { skip }, async () => {
  const page = await remotePage(18092)
  await page.getByText('无法访问 nas 的网盘').waitFor()
  assert.ok((await page.locator('.listing').innerText()).includes('对方已关闭网盘共享(在对方的 设置 → 网盘共享 中重新开启)'))
  // the permissions read is refused too, which counts as all allowed: the disk itself decides
  assert.equal(await page.getByRole('button', { name: '上传' }).isDisabled(), false)
  await page.close()
})

test('a stopped member disk gives the connection text with its address', { skip }, async () => {
  await stop(disks[0])
  const page = await remotePage(18091)
  await page.getByText('无法访问 nas 的网盘').waitFor()
  const text = await page.locator('.listing').innerText()
  assert.ok(text.includes(`无法连接对端网盘 ${REMOTE}:18091:对方可能已离线、已关闭网盘共享,或其 Windows 防火墙拦截了入站连接`), text)
  await page.close()
})
