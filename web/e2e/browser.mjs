// Drives the front end in headless Chromium against a running hallorn:
// logs in, visits every screen of the menu (no console error, no serious
// accessibility violation), saves one form, changes the language, streams
// a ping and returns to the login page on a 401. Prints one JSON object
// with what it saw; the calling test checks the device's side.
//   node browser.mjs <base URL> <user> <password> [screenshot dir]
import { chromium } from 'playwright-core'
import { createRequire } from 'node:module'
import { mkdirSync } from 'node:fs'

const [base, user, password, shots] = process.argv.slice(2)
const require = createRequire(import.meta.url)
const axePath = require.resolve('axe-core/axe.min.js')
const result = { screens: [], consoleErrors: [], axe: [], steps: {} }
const DESKTOP = { width: 1280, height: 860 }
const PHONE = { width: 390, height: 780 }
const deadline = (ms) => ({ timeout: ms })

if (shots) mkdirSync(shots, { recursive: true })
const shotName = (path) => (path === '/' ? 'dashboard' : path.slice(1).replace(/\//g, '_'))

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
})
try {
  const context = await browser.newContext({ viewport: DESKTOP, locale: 'en-US' })
  const page = await context.newPage()
  // Refusals the test provokes on purpose are no faults of the page.
  let provoking = false
  page.on('console', (m) => {
    if (m.type() === 'error' && !provoking) result.consoleErrors.push({ url: page.url(), text: m.text() })
  })
  page.on('pageerror', (e) => result.consoleErrors.push({ url: page.url(), text: String(e) }))
  page.on('dialog', (d) => d.accept())

  // A deep link without a token lands on the login page and comes back.
  await page.goto(base + '/network/ssh')
  await page.waitForURL(/\/login/, deadline(10000))
  provoking = true
  await page.fill('#login-password', 'wrong')
  await page.fill('#login-user', user)
  await page.click('button[type=submit]')
  await page.waitForSelector('.notice-error', deadline(10000))
  provoking = false
  await page.fill('#login-password', password)
  await page.click('button[type=submit]')
  await page.waitForURL(/\/network\/ssh$/, deadline(10000))
  result.steps.login = true

  const axe = async (path) => {
    if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axePath })
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] })
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))
    })
    for (const v of found) if (v.impact === 'serious' || v.impact === 'critical') result.axe.push({ path, ...v })
  }

  await page.waitForSelector('#nav a', deadline(10000))
  const visitStart = Date.now()
  const paths = await page.$$eval('#nav a', (as) => as.map((a) => a.getAttribute('href')))
  for (const path of paths) {
    // Through the menu, as a person would: the application stays loaded.
    await page.click(`#nav a[href="${path}"]`)
    await page.waitForURL((u) => u.pathname === path, deadline(10000))
    await page.waitForSelector('main h1', deadline(10000))
    // A screen is ready when its loading line is gone.
    await page.waitForFunction(() => !document.querySelector('.loading'), null, deadline(15000)).catch(() => {})
    const title = await page.textContent('main h1')
    const alerts = await page.$$eval('.notice-error', (ns) => ns.map((n) => n.textContent))
    result.screens.push({ path, title, alerts })
    await axe(path)
    if (shots) {
      await page.screenshot({ path: `${shots}/${shotName(path)}-desktop.png`, fullPage: true })
      await page.setViewportSize(PHONE)
      await page.screenshot({ path: `${shots}/${shotName(path)}-phone.png`, fullPage: false })
      await page.setViewportSize(DESKTOP)
    }
  }
  result.steps.visitedMs = Date.now() - visitStart
  // The menu itself on a phone.
  if (shots) {
    await page.setViewportSize(PHONE)
    await page.goto(base + '/')
    await page.click('.menu-button')
    await page.waitForTimeout(400) // the drawer slides in
    await page.screenshot({ path: `${shots}/menu-phone.png` })
    await page.setViewportSize(DESKTOP)
  }

  // One save: the ONVIF user name.
  await page.goto(base + '/services/onvif')
  await page.waitForSelector('#onvif-username', deadline(10000))
  await page.fill('#onvif-username', 'web-check')
  await page.click('button[type=submit]')
  await page.waitForSelector('.notice-ok', deadline(15000))
  result.steps.saved = await page.textContent('.notice-ok')

  // A value the device would not take is stopped in the browser.
  await page.goto(base + '/network')
  await page.waitForSelector('#network-ip_assignment', deadline(10000))
  await page.selectOption('#network-ip_assignment', 'static')
  await page.fill('#network-ip_address', '192.168.1.300')
  await page.click('button[type=submit]')
  await page.waitForSelector('#network-ip_address-err', deadline(5000))
  result.steps.refused = await page.textContent('#network-ip_address-err')

  // Ping lines appear while the run still goes on.
  await page.goto(base + '/network/ping')
  await page.fill('#ping-host', '127.0.0.1')
  await page.click('button[type=submit]')
  await page.waitForFunction(() => document.querySelector('pre.stream')?.textContent.split('\n').length >= 2, null, deadline(10000))
  result.steps.pingLinesWhileRunning = await page.$eval('button[type=submit]', (b) => b.disabled)
  await page.waitForFunction(() => /packet loss|PING error/.test(document.querySelector('pre.stream')?.textContent ?? ''), null, deadline(20000))
  result.steps.ping = await page.textContent('pre.stream')

  // An audio slot: a WAV of 1.5 MB goes up with its progress shown.
  await page.goto(base + '/audio')
  await page.waitForSelector('#slot-file-2', deadline(10000))
  await page.evaluate(() => {
    window.__progressSeen = false
    new MutationObserver(() => {
      if (document.querySelector('progress.progress')) window.__progressSeen = true
    }).observe(document.body, { childList: true, subtree: true })
  })
  const wav = Buffer.alloc(1536 * 1024)
  wav.write('RIFF', 0)
  wav.write('WAVE', 8)
  await page.setInputFiles('#slot-file-2', { name: 'bell.wav', mimeType: 'audio/wav', buffer: wav })
  await page.waitForSelector('.notice-ok, .notice-error', deadline(30000))
  result.steps.audio = await page.textContent('.notice')
  result.steps.audioProgress = await page.evaluate(() => window.__progressSeen)

  // Language: the menu turns Chinese and the device stores the choice.
  await page.goto(base + '/')
  await page.selectOption('#lang', 'zh')
  await page.waitForFunction(() => document.querySelector('main h1')?.textContent === '概览', null, deadline(5000))
  result.steps.chinese = await page.textContent('#nav')
  if (shots) await page.screenshot({ path: `${shots}/dashboard-zh-desktop.png`, fullPage: true })
  await page.waitForTimeout(300)

  // A token the device no longer accepts leads back to the login page.
  provoking = true
  await page.evaluate(() => localStorage.setItem('hallorn.token', 'x.y.z'))
  await page.goto(base + '/sip/codecs')
  await page.waitForURL(/\/login/, deadline(10000))
  result.steps.expired = page.url()
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e)
} finally {
  await browser.close()
}
console.log(JSON.stringify(result))
