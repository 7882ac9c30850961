// Takes a screenshot of one route: node e2e/shot.mjs ROUTE OUT.png [WxH] [config.json]
import path from 'node:path'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { serveDist } from './serve.mjs'
import { launch, openPage } from './browser.mjs'

const [route = '/link', out = 'shot.png', size = '1000x700', cfgFile] = process.argv.slice(2)
const [width, height] = size.split('x').map(Number)
const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist')
const cfg = cfgFile ? JSON.parse(readFileSync(cfgFile, 'utf8')) : {}
const srv = await serveDist(dist)
const b = await launch()
try {
  const page = await openPage(b.ctx, `${srv.url}/#${route}`, cfg, { width, height })
  await page.waitForLoadState('networkidle')
  await page.waitForTimeout(Number(process.env.SHOT_WAIT_MS || 800))
  await page.screenshot({ path: out })
  console.log(JSON.stringify(await page.evaluate(() => window.__pelloraLog.map((c) => c[0]))))
} finally {
  await b.close()
  await srv.close()
}
