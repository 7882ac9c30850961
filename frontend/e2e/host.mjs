// The test host (tests/tools/ui_host): the built page and window.pellora over HTTP, its calls
// going to the client's methods on real services against the cloud double. Started once per
// test file; its call log is the evidence of what the page asked for.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { BOUND } from './browser.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
export const UI_HOST = process.env.UI_HOST || path.join(here, '..', '..', 'build', 'ci', 'tests', 'tools', 'ui_host', 'ui_host')
export const hostMissing = !existsSync(UI_HOST) && `no ui_host at ${UI_HOST} (build the target ui_host or set UI_HOST)`

// Starts the host with the double seeded by `seed` (docs/cloud-double.md); `args` are more flags.
export async function startHost(seed = {}, args = []) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'pellora-ui-host-'))
  await writeFile(path.join(dir, 'seed.json'), JSON.stringify(seed))
  const child = spawn(UI_HOST, ['--dir', path.join(dir, 'run'), '--seed', path.join(dir, 'seed.json'), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const info = await new Promise((resolve, reject) => {
    let out = ''
    child.stdout.on('data', (b) => {
      out += b
      if (!/^ready$/m.test(out)) return
      resolve(Object.fromEntries([...out.matchAll(/^(\w+)=(.*)$/gm)].map((m) => [m[1], m[2]])))
    })
    child.on('exit', (code) => reject(new Error(`ui_host exited ${code}`)))
  })
  child.stdout.resume()
  const auth = { 'X-Pellora-Token': info.token, 'Content-Type': 'application/json' }
  const post = async (url, body) => {
    const r = await fetch(url, { method: 'POST', headers: auth, body: JSON.stringify(body) })
    if (!r.ok) throw new Error(`${url}: ${r.status} ${await r.text()}`)
    return r.json()
  }
  return {
    pageURL: (route) => `${info.host}/?token=${info.token}#${route}`,
    // {calls: [{method, args, reply|error}], opened, copied, streams}
    log: async () => (await fetch(`${info.host}/__host/log?token=${info.token}`)).json(),
    emit: (name, payload) => post(`${info.host}/__host/emit`, { name, payload }),
    // The cloud double's admin port: "/reply/GetNetworkMap", "/fault/P", "/seed", ...
    cloud: (p, body) => post(`http://${info.admin}${p}`, body),
    admin: info.admin,
    async close() {
      if (child.exitCode === null) await new Promise((r) => (child.once('exit', r), child.kill('SIGTERM')))
      await rm(dir, { recursive: true, force: true })
      if (child.exitCode) throw new Error(`ui_host exited ${child.exitCode}`)
    },
  }
}

// The names of the methods called so far, or the argument lists of one method.
export async function hostCalls(host, method) {
  const { calls } = await host.log()
  return method ? calls.filter((c) => c.method === method).map((c) => c.args) : calls.map((c) => c.method)
}

// Waits (up to BOUND) for the first logged call of `method` that has its reply or error.
export async function answeredCall(host, method) {
  const end = Date.now() + BOUND
  for (;;) {
    const { calls } = await host.log()
    const c = calls.find((x) => x.method === method && ('reply' in x || 'error' in x))
    if (c) return c
    if (Date.now() > end) throw new Error(`no answered ${method} call in the host's log`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

// A page of the host, once its event stream is open (so no event sent after this is missed)
// and its one reload is behind it: a page asks IsFirstCall once mounted and reloads itself when
// the answer is true (the first of a run), which takes with it whatever a test did before.
export async function openHostPage(ctx, host, route, viewport) {
  const page = await ctx.newPage()
  if (viewport) await page.setViewportSize(viewport)
  const asked = (await hostCalls(host, 'IsFirstCall')).length
  // Not "load": when the reply to IsFirstCall comes before the page's last resource, the reload
  // replaces the document first and its load event never comes.
  await page.goto(host.pageURL(route), { waitUntil: 'domcontentloaded' })
  const firstTrue = (c) => c.reply === true || c.reply?.Date === true
  const end = Date.now() + BOUND
  for (;;) {
    const { calls } = await host.log()
    const mine = calls.filter((c) => c.method === 'IsFirstCall').slice(asked)
    if (mine.some((c) => ('reply' in c && !firstTrue(c)) || 'error' in c)) break
    if (Date.now() > end) throw new Error(`the page at ${route} never settled: IsFirstCall ${JSON.stringify(mine)}`)
    await new Promise((r) => setTimeout(r, 50))
  }
  await page.waitForFunction(() => window.__pelloraListening === true)
  return page
}
