// Debian's chromium through playwright-core, with a fresh profile and no outside traffic.
import { chromium } from 'playwright-core'
import { mkdtemp, rm } from 'node:fs/promises'
import { readFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const FAKE = readFileSync(path.join(here, 'fake-pellora.js'), 'utf8')

export async function launch() {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'pellora-ui-'))
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    viewport: { width: 1000, height: 700 },
    locale: 'zh-CN',
  })
  return {
    ctx,
    async close() {
      await ctx.close()
      await rm(profile, { recursive: true, force: true })
    },
  }
}

// A page with the fake bridge configured by `cfg` (replies, netdiskPort).
export async function openPage(ctx, url, cfg = {}, viewport) {
  const page = await ctx.newPage()
  if (viewport) await page.setViewportSize(viewport)
  await page.addInitScript(`window.__fakePellora = ${JSON.stringify(cfg)};\n${FAKE}`)
  await page.goto(url)
  return page
}
