// The flows that need the client's real methods: the built page in chromium on the test host,
// whose calls run the real services against the cloud double. The host's call log and event
// log are the evidence.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { launch, noteTexts, sawText } from './browser.mjs'
import { answeredCall, hostCalls, hostMissing, openHostPage, startHost } from './host.mjs'

const SHOTS = process.env.PELLORA_SHOTS || ''
const shot = async (page, name) => SHOTS && page.screenshot({ path: path.join(SHOTS, `${name}.png`) })

// Addresses on the loopback: the member list's latency echo goes to every online member.
const seed = {
  networks: [{ uuid: 'u-rd', identifier: '123456789', name: '研发部', id: 7, subnet: '127.26.1.0/24', status: 'online', relays: [] }],
}
const member = (name, ip, status) => ({ p2p_id: `p-${name}`, ip: `${ip}/24`, name, os: 'linux', arch: 'amd64', endpoint: `${ip}:18090`, status })
const networkMap = {
  members: {
    a: member('本机', '127.26.1.1', 'online'),
    b: member('nas', '127.26.1.9', 'online'),
    c: member('laptop', '127.26.1.10', 'offline'),
    d: member('phone', '127.26.1.11', 'offline'),
    e: member('old', '127.26.1.12', 'offline'),
  },
}

// The firewall's nft: lists no table of ours, refuses every change as nft does without the right.
const NFT_REFUSAL = 'Error: Could not process rule: Operation not permitted'
const fakeNft = `#!/bin/sh
case "$*" in *list*) echo '{"nftables":[{"metainfo":{"json_schema_version":1}}]}'; exit 0;; esac
cat >/dev/null
echo '${NFT_REFUSAL}' >&2
exit 1
`

let host, browser, tools
before(async () => {
  if (hostMissing) return
  tools = await mkdtemp(path.join(os.tmpdir(), 'pellora-ui-host-tools-'))
  await writeFile(path.join(tools, 'nft'), fakeNft)
  await chmod(path.join(tools, 'nft'), 0o755)
  host = await startHost(seed, ['--nft', path.join(tools, 'nft')])
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await host?.close()
  if (tools) await rm(tools, { recursive: true, force: true })
})

describe('link views on the real methods', { skip: hostMissing }, () => {
  test('an 8-character code says 识别码格式错误 and calls nothing', async () => {
    const page = await openHostPage(browser.ctx, host, '/link')
    await noteTexts(page)
    await page.getByPlaceholder('请输入识别码').fill('12345678')
    await page.getByRole('button', { name: '连接' }).click()
    await sawText(page, '识别码格式错误')
    assert.deepEqual(await hostCalls(host, 'Login'), [])
    await shot(page, 'host-link-join')
    await page.close()
  })

  test('a join against the double moves through change events to 组网已连接 with 2/5 online and a ticking duration', async () => {
    await host.cloud('/reply/GetNetworkMap', networkMap)
    const page = await openHostPage(browser.ctx, host, '/link')
    await page.evaluate(() => {
      window.__changes = []
      window.pellora.on('change', (s) => window.__changes.push(s))
    })
    await page.getByPlaceholder('请输入识别码').fill('123456789')
    await page.getByRole('button', { name: '连接' }).click()
    await page.getByText('组网已连接').waitFor()
    await page.getByText('2/5').waitFor()
    await page.getByText('研发部').first().waitFor()
    assert.deepEqual(await hostCalls(host, 'Login'), [['123456789']])
    const { events } = await host.log()
    assert.deepEqual(events.filter((e) => e.name === 'change').map((e) => e.payload), ['1', '2'])
    assert.deepEqual(await page.evaluate(() => window.__changes), ['1', '2'])
    const first = await page.locator('text=/^\\s*(\\d+分钟)?\\d+秒\\s*$/').textContent()
    await page.waitForFunction((t) => !document.body.innerText.includes(t), first)
    await shot(page, 'host-link-network')
    await page.close()
  })
})

describe('member list on the real methods', { skip: hostMissing }, () => {
  // The double's own model this time, not a scripted map: the member it adds has the address
  // the cloud hands out, with the network's prefix length.
  test('a member card\'s 网盘 opens that member\'s disk at its bare address', async () => {
    const page = await openHostPage(browser.ctx, host, '/link')
    const state = () => page.evaluate(async () => (await window.pellora.call('GetNowState', [])).Date)
    if ((await state()) !== 2) {
      await page.getByPlaceholder('请输入识别码').fill('123456789')
      await page.getByRole('button', { name: '连接' }).click()
      await page.getByText('组网已连接').waitFor()
    }
    await fetch(`http://${host.admin}/reply/GetNetworkMap`, { method: 'DELETE' })
    const added = await host.cloud('/member', { network: 'u-rd', node_id: 'node-nas', name: 'nas', p2p_id: 'p-nas' })
    assert.match(added.ip, /^127\.26\.1\.\d+\/24$/)
    const bare = added.ip.replace(/\/24$/, '')
    await page.evaluate(() => (location.hash = '#/admin'))
    const card = page.locator('.member', { hasText: 'nas' })
    await card.getByText(added.ip).waitFor()
    await card.getByRole('button', { name: '网盘' }).click()
    await page.waitForURL(/#\/netdisk\?/)
    const q = new URLSearchParams(new URL(page.url()).hash.split('?')[1])
    assert.deepEqual(Object.fromEntries(q), { target: bare, name: 'nas' })
    await page.getByText(bare, { exact: true }).waitFor()
    await page.close()
  })
})

describe('settings on the real methods', { skip: hostMissing }, () => {
  test('a failing FireWallOpen shows the firewall\'s text and puts the switch back', async () => {
    const page = await openHostPage(browser.ctx, host, '/settings', { width: 460, height: 400 })
    const sw = page.locator('[data-key="firewall"]')
    assert.deepEqual((await answeredCall(host, 'FireWallCheck')).reply, { Code: 1, Msg: '获取成功', Date: false })
    assert.equal(await sw.getAttribute('aria-checked'), 'false')
    await sw.click()
    const open = await answeredCall(host, 'FireWallOpen')
    assert.equal(open.reply.Code, 2)
    assert.match(open.reply.Msg, /Operation not permitted/)
    await page.getByText(open.reply.Msg).waitFor()
    await page.waitForFunction(() => document.querySelector('[data-key="firewall"]').getAttribute('aria-checked') === 'false')
    await shot(page, 'host-settings')
    await page.close()
  })
})
