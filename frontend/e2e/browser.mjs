// Debian's chromium through playwright-core, with a fresh profile and no outside traffic.
import { chromium } from 'playwright-core'
import { mkdtemp, rm } from 'node:fs/promises'
import { readFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const FAKE = readFileSync(path.join(here, 'fake-pellora.js'), 'utf8')

// What a page may take to load, answer or show something. The steps take a second or two on an
// idle machine; with the whole suite and more beside it on two cores, a page's first load
// alone took 12 s, and three browsers at once took over 30 s. A bound is where a test gives
// up, not a speed goal: those are the benchmarks'.
export const BOUND = 90000

export async function launch() {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'pellora-ui-'))
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    viewport: { width: 1000, height: 700 },
    locale: 'zh-CN',
  })
  ctx.setDefaultTimeout(BOUND)
  ctx.setDefaultNavigationTimeout(BOUND)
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

// Messages go after a few seconds: on a loaded machine one can come and go while a test is busy
// elsewhere (saving a download, say). From noteTexts on, the page keeps every text that appears,
// and sawText waits until one holds `text`.
export async function noteTexts(page) {
  await page.evaluate(() => {
    // Called again on the same page: a fresh list, still one observer.
    const noted = Array.isArray(window.__texts)
    window.__texts = []
    if (noted) return
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'characterData') window.__texts.push(r.target.data)
        for (const n of r.addedNodes) if (n.textContent) window.__texts.push(n.textContent)
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true })
  })
}

export function sawText(page, text) {
  return page.waitForFunction((t) => window.__texts.some((s) => s.includes(t)), text).catch((e) => sayTexts(page, e))
}

// Rethrows `e` with what the page said since noteTexts: a failure's message names the page's own.
export async function sayTexts(page, e) {
  const texts = await page.evaluate(() => window.__texts).catch(() => null)
  e.message += `\nthe page said: ${JSON.stringify(texts)}`
  throw e
}
