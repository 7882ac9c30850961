// The built page in Debian's chromium with a test-only window.pellora: the flows of the frame,
// the link views and the settings, with the bridge's call log as evidence.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveDist } from './serve.mjs'
import { FAKE, launch, openPage } from './browser.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const DIST = process.env.PELLORA_DIST || path.join(here, '..', 'dist')
const SHOTS = process.env.PELLORA_SHOTS || ''

let srv
let browser
before(async () => {
  srv = await serveDist(DIST)
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await srv?.close()
})

const calls = (page) => page.evaluate(() => window.__pelloraLog.map((c) => c[0]))
const callsOf = (page, m) => page.evaluate((m) => window.__pelloraLog.filter((c) => c[0] === m).map((c) => c[1]), m)
const emit = (page, e, p) => page.evaluate(([e, p]) => window.pellora.__emit(e, p), [e, p])
const shot = async (page, name) => SHOTS && page.screenshot({ path: path.join(SHOTS, `${name}.png`) })

async function open(route, cfg, viewport) {
  const page = await openPage(browser.ctx, `${srv.url}/#${route}`, cfg, viewport)
  await page.waitForFunction(() => window.__pelloraLog.some((c) => ['AutoLink', 'GetVersion', 'GetConnectType'].includes(c[0])))
  return page
}

// Rows as GetNetList gives them: each address as the cloud's network map has it, with the
// network's prefix length (the double's map, host.test.mjs, is the same).
const members = [
  { name: '本机', ip: '10.1.2.3/24', status: '在线', mode: '直连', local: true, rtt: '', endpoint: '10.1.2.3:18090' },
  { name: 'nas', ip: '10.1.2.9/24', status: '在线', mode: '直连', rtt: '3', endpoint: '10.1.2.9:18091' },
  { name: 'laptop', ip: '10.1.2.10/24', status: '离线', mode: '', rtt: '' },
  { name: 'phone', ip: '10.1.2.11/24', status: '离线', mode: '中继', rtt: '40' },
  { name: 'old', ip: '10.1.2.12/24', status: '离线', mode: '连接失败', rtt: '' },
]

describe('link views', () => {
  // The join itself (code check, Login, the state's events, the member list) runs on the real
  // methods in host.test.mjs; here the views the events lead to, with a speed the fake reports.
  test('change events show the connecting view, then the network-mesh view with the speed read on /link', async () => {
    const page = await open('/link', { replies: { GetNetList: members } })
    await emit(page, 'change', '1')
    await page.getByRole('button', { name: '取消连接' }).waitFor()
    await page.getByText('连接中').waitFor()
    await emit(page, 'change', '2')
    await page.getByText('组网已连接').waitFor()
    await page.getByText('研发部').first().waitFor()
    await page.waitForFunction(() => window.__pelloraLog.some((c) => c[0] === 'GetSpeed'))
    await page.getByText('2.2 MB/s').waitFor()
    await shot(page, 'link-network')
    await page.close()
  })

  // A hidden window reads no speed (each reading holds a call of the client's for a second) and
  // redraws nothing for the connected time; shown again, the time is right at once and the speed
  // is read anew. The page's clock is the test's: ten hidden seconds pass in no time.
  test('a hidden window polls no speed and redraws no connected time', async () => {
    const page = await browser.ctx.newPage()
    await page.clock.install()
    await page.addInitScript(`window.__fakePellora = ${JSON.stringify({ replies: { GetNowState: 2 } })};\n${FAKE}`)
    await page.goto(`${srv.url}/#/link`)
    // The connected-time card in seconds (-1 while there is none).
    const count = `(() => {
      const m = /连接时长\\s*(?:(\\d+)小时)?(?:(\\d+)分钟)?(\\d+)秒/.exec(document.body.innerText)
      return m ? (Number(m[1] || 0) * 60 + Number(m[2] || 0)) * 60 + Number(m[3]) : -1
    })()`
    const shown = () => page.evaluate(count)
    await page.waitForFunction(`${count} >= 3725`)
    await page.waitForFunction(() => window.__pelloraLog.some((c) => c[0] === 'GetSpeed'))
    const setHidden = (hidden) =>
      page.evaluate((hidden) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden })
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') })
        document.dispatchEvent(new Event('visibilitychange'))
      }, hidden)
    const speedReads = () => page.evaluate(() => window.__pelloraLog.filter((c) => c[0] === 'GetSpeed').length)
    await setHidden(true)
    await page.clock.runFor(1500)  // a reading under way when the window hid ends
    const hiddenAt = await shown()
    const before = await speedReads()
    await page.evaluate(() => {
      window.__redraws = 0
      new MutationObserver((r) => (window.__redraws += r.length)).observe(document.body, {
        subtree: true, childList: true, characterData: true,
      })
    })
    await page.clock.runFor(10000)
    assert.equal(await speedReads(), before)
    assert.equal(await page.evaluate(() => window.__redraws), 0)
    await setHidden(false)
    // At once the count has the 10 s the clock was run while hidden.
    await page.waitForFunction(`${count} >= ${hiddenAt + 10}`)
    await page.waitForFunction((n) => window.__pelloraLog.filter((c) => c[0] === 'GetSpeed').length > n, before)
    await page.close()
  })

  test('a quick-access entry without a port opens http://host', async () => {
    const page = await open('/link', {
      replies: {
        GetNowState: 2,
        GetQuickAccess: [
          { Name: '路由器', AddrType: 'http', Address: '192.168.1.1', Port: 0 },
          { Name: '空', AddrType: 'http', Address: '', Port: 80 },
        ],
      },
    })
    await page.getByText('路由器').click()
    await page.getByText('空').click()
    await page.waitForFunction(() => window.__pelloraOpened.length > 0)
    assert.deepEqual(await page.evaluate(() => window.__pelloraOpened), ['http://192.168.1.1'])
    await page.close()
  })

  test('重新连接组网 says 重启成功 only once the rejoin answered success', async () => {
    for (const [reply, shown] of [
      [{ Code: 2, Msg: '获取网络失败:down', Date: null }, '获取网络失败:down'],
      [{ Code: 1, Msg: '', Date: null }, '重启成功'],
    ]) {
      const page = await open('/link', { replies: { GetNowState: 2, ReStart: { __held: true, __result: reply } } })
      await page.getByRole('button', { name: '重新连接组网' }).click()
      await page.getByRole('button', { name: '确定' }).click()
      await page.waitForFunction(() => window.__pelloraLog.some((c) => c[0] === 'ReStart'))
      assert.equal(await page.getByText('重启成功').count(), 0, 'nothing has restarted yet')
      await page.evaluate(() => window.__release.ReStart())
      await page.getByText(shown).waitFor()
      if (shown !== '重启成功') assert.equal(await page.getByText('重启成功').count(), 0)
      await page.close()
    }
  })

  test('a stored device-mesh connection opens the device-mesh view', async () => {
    const page = await open('/link', { replies: { GetConnectType: 2, GetNowState: 4 } })
    await page.getByText('设备组网已连接').waitFor()
    await page.getByText('node-7f3a').waitFor()
    await page.getByText('2/3').waitFor()
    await shot(page, 'link-device')
    await page.close()
  })

  test('a drop of three paths makes three NetdiskUpload calls in order; none on /netdisk', async () => {
    const page = await open('/link')
    await emit(page, 'drop', ['/tmp/a.txt', 'C:\\Users\\me\\b.pdf', '/home/me/c d.png'])
    await page.waitForFunction(() => window.__pelloraLog.filter((c) => c[0] === 'NetdiskUpload').length === 3)
    assert.deepEqual(await callsOf(page, 'NetdiskUpload'), [
      ['/tmp/a.txt', ''],
      ['C:\\Users\\me\\b.pdf', ''],
      ['/home/me/c d.png', ''],
    ])
    await page.getByText('c d.png 已上传到本机网盘').waitFor()
    await page.evaluate(() => (location.hash = '#/netdisk'))
    await page.waitForFunction(() => window.__pelloraLog.some((c) => c[0] === 'NetdiskPort'))
    await emit(page, 'drop', ['/tmp/x.txt'])
    await emit(page, 'change', '0')
    assert.equal((await callsOf(page, 'NetdiskUpload')).length, 3)
    await page.close()
  })

  test('the update prompt opens the progress dialog; downLoad moves its bar; a failed download closes it', async () => {
    const page = await open('/link', {
      replies: {
        Update: { dialog: true, version: '20270101', update: '修复若干问题', url: 'https://dl.example/p.exe' },
        Updates: { __held: true, __result: { Code: 2, Msg: '下载安装包失败，请稍后重试', Date: {} } },
      },
    })
    await page.getByText('发现新版本:20270101').waitFor()
    await page.getByRole('button', { name: '立即更新' }).click()
    await page.waitForFunction(() => window.__pelloraLog.some((c) => c[0] === 'Updates'))
    assert.deepEqual(await callsOf(page, 'Updates'), [['https://dl.example/p.exe', '20270101']])
    await page.getByText('下载进度').waitFor()
    await emit(page, 'downLoad', 42.456)
    await page.getByText('42.46%').waitFor()
    await shot(page, 'update-progress')
    await page.evaluate(() => window.__release.Updates())
    await page.getByText('下载安装包失败，请稍后重试').waitFor()
    await page.getByText('下载进度').waitFor({ state: 'hidden' })
    await page.close()
  })
})

describe('management pages', () => {
  test('member list: filter, tags, latency and the disk button query', async () => {
    const page = await open('/admin', { replies: { GetNowState: 2, GetNetList: members } })
    await page.getByText('nas').waitFor()
    assert.equal(await page.getByText('未连通').count(), 1)
    await shot(page, 'admin')
    await page.locator('.member', { hasText: 'nas' }).getByRole('button', { name: '网盘' }).click()
    await page.waitForURL(/#\/netdisk\?/)
    const q = new URL(page.url().replace('#/', '')).searchParams
    assert.deepEqual(Object.fromEntries(q), { target: '10.1.2.9', name: 'nas', port: '18091' })
    await page.goBack()
    await page.getByText('已冻结').click()
    await page.getByText('暂无设备').waitFor()
    await page.close()
  })

  test('member list tools are disabled and nothing is read in state 0', async () => {
    const page = await open('/admin')
    assert.equal(await page.getByRole('button', { name: '刷新' }).isDisabled(), true)
    assert.deepEqual(await callsOf(page, 'GetNetList'), [])
    await page.close()
  })

  test('turning 网盘共享 off asks first; declining leaves it on and calls nothing', async () => {
    const page = await open('/settings', { replies: { GetNetdiskShare: true } }, { width: 460, height: 400 })
    await page.waitForFunction(() => document.querySelector('[data-key="share"]').getAttribute('aria-checked') === 'true')
    await page.locator('[data-key="share"]').click()
    await page.getByText('关闭网盘共享？').waitFor()
    await page.getByRole('button', { name: '取消' }).click()
    assert.deepEqual(await callsOf(page, 'SetNetdiskShare'), [])
    await page.locator('[data-key="share"]').click()
    await page.getByRole('button', { name: '关闭', exact: true }).click()
    await page.getByText('已关闭网盘共享').waitFor()
    assert.deepEqual(await callsOf(page, 'SetNetdiskShare'), [[false]])
    await shot(page, 'settings')
    await page.close()
  })

  test('the settings window opened while connected asks nothing of AutoLink and shows no 已开始连接', async () => {
    const busy = { __result: { Code: 2, Msg: '已开始连接', Date: null } }
    const page = await open('/settings', { replies: { GetNowState: 2, AutoLink: busy } }, { width: 460, height: 400 })
    await page.waitForFunction(() => window.__pelloraLog.some((c) => c[0] === 'GetNowState'))
    await page.locator('[data-key="share"]').waitFor()
    // The main window, opened after it, still asks: by then the settings window had its turn.
    const main = await open('/link', { replies: { GetNowState: 2, AutoLink: busy } })
    await main.waitForFunction(() => window.__pelloraLog.some((c) => c[0] === 'AutoLink'))
    assert.deepEqual(await callsOf(page, 'AutoLink'), [])
    assert.equal(await page.getByText('已开始连接').count(), 0)
    await main.close()
    await page.close()
  })

  test('NAT test stores the type and the public address; a click copies the address', async () => {
    const page = await open('/nat', { replies: { GetTun: { nat: '端口受限锥形', ip: '203.0.113.7' } } })
    await page.getByRole('button', { name: '开始检测' }).click()
    await page.getByText('端口受限锥形', { exact: true }).waitFor()
    await page.getByText('203.0.113.7').click()
    await page.getByText('文本已复制到剪贴板').waitFor()
    assert.deepEqual(await page.evaluate(() => window.__pelloraCopied), ['203.0.113.7'])
    await shot(page, 'nat')
    await page.close()
  })

  test('device page: unbinding is offered exactly in the device mesh; a device with tunnels asks twice', async () => {
    // In a network mesh the cloud pushes no device counts: the cards count the network's members.
    let page = await open('/device', {
      replies: { GetConnectType: 1, GetNowState: 2, GetNetList: members, DeviceNetWorkCount: { count: '0', sum: '0', ip: '', nodeId: 'node-7f3a' } },
    })
    await page.getByText('网络组网').waitFor()
    assert.equal(await page.getByRole('button', { name: '退出并解绑设备' }).isDisabled(), true)
    const card = (label) => page.locator('.cell', { hasText: label }).locator('.v')
    await page.waitForFunction(() => document.querySelector('.cell .v')?.textContent === '2')
    assert.deepEqual([await card('在线设备数').textContent(), await card('网络设备总数').textContent()], ['2', '5'])
    await shot(page, 'device-network')
    await page.close()

    page = await open('/device', { replies: { GetConnectType: 2, GetNowState: 4, CheckDeviceTunnel: { bound: true, count: 2 } } })
    await page.getByText('设备组网', { exact: true }).last().waitFor()
    await page.getByText('node-7f3a').waitFor()
    await shot(page, 'device')
    await page.getByRole('button', { name: '退出并解绑设备' }).click()
    await page.getByText('检测到网络隧道').waitFor()
    await page.getByRole('button', { name: '继续' }).click()
    await page.getByText('二次确认').waitFor()
    await page.getByRole('button', { name: '确认退出' }).click()
    await page.getByText('已退出设备组网').waitFor()
    assert.deepEqual(await callsOf(page, 'UnbindDevice'), [[]])
    await page.close()
  })

  test('an unknown address and the bare frame show the home view, never a blank window', async () => {
    for (const route of ['/no-such-route', '/layout']) {
      const page = await open(route)
      await page.getByText('加入网络').waitFor()
      assert.equal(await page.evaluate(() => location.hash), '#/link', route)
      await shot(page, `route-${route.slice(1)}`)
      await page.close()
    }
  })

  test('the upload window only shows its drop area', async () => {
    const page = await openPage(browser.ctx, `${srv.url}/#/upload`, {}, { width: 400, height: 300 })
    await page.getByText('将要传输的文件移入此处').waitFor()
    await shot(page, 'upload')
    assert.deepEqual(await calls(page), [])
    await page.close()
  })
})
