// Drives the everyday pages in headless Chromium against a running hallorn:
// source priority with no stored order, holidays saved without "Add", a new
// scheduler event, ping stopped, an audio slot replaced, the records in
// Chinese, the page's language against the device's own; then every one of
// these pages in both languages (axe-core, phone width, screenshots).
// Prints one JSON object with what it saw; the calling test checks the
// device's side.
//   node pages.mjs <base URL> <user> <password> [screenshot dir]
import { chromium } from 'playwright-core'
import { createRequire } from 'node:module'
import { mkdirSync, statSync } from 'node:fs'

const [base, user, password, shots] = process.argv.slice(2)
const require = createRequire(import.meta.url)
const axePath = require.resolve('axe-core/axe.min.js')
const result = { consoleErrors: [], axe: [], overflow: [], steps: {} }
const DESKTOP = { width: 1280, height: 860 }
const PHONE = { width: 390, height: 780 }
const deadline = (ms) => ({ timeout: ms })
const PAGES = ['/volume/priority', '/schedule', '/schedule/holidays', '/network/ping', '/network/time', '/audio',
  '/diagnostics/calls', '/diagnostics/operations', '/diagnostics/logs', '/maintenance/language']

if (shots) mkdirSync(shots, { recursive: true })

/** A silent 8-bit mono WAV file. */
function wav(seconds, rate = 8000) {
  const data = rate * seconds
  const b = Buffer.alloc(44 + data, 128)
  b.write('RIFF', 0); b.writeUInt32LE(36 + data, 4); b.write('WAVE', 8)
  b.write('fmt ', 12); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22)
  b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate, 28); b.writeUInt16LE(1, 32); b.writeUInt16LE(8, 34)
  b.write('data', 36); b.writeUInt32LE(data, 40)
  return b
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
})
try {
  const context = await browser.newContext({ viewport: DESKTOP, locale: 'en-US', acceptDownloads: true })
  const page = await context.newPage()
  page.on('console', (m) => {
    if (m.type() === 'error') result.consoleErrors.push({ url: page.url(), text: m.text() })
  })
  page.on('pageerror', (e) => result.consoleErrors.push({ url: page.url(), text: String(e) }))
  // Questions the page asks: recorded, and answered as the step wants.
  let answer = true
  page.on('dialog', (d) => void (answer ? d.accept() : d.dismiss()))

  await page.goto(base + '/login')
  await page.fill('#login-user', user)
  await page.fill('#login-password', password)
  await page.click('button[type=submit]')
  await page.waitForSelector('#nav a', deadline(10000))
  const token = await page.evaluate(() => localStorage.getItem('hallorn.token'))
  const deviceLanguage = () =>
    page.evaluate(async (auth) => (await (await fetch('/api/get-language', { headers: { Authorization: auth } })).json()).data.language, token)

  // Through the menu, as a person would; ready when nothing is loading.
  const go = async (path) => {
    await page.click(`#nav a[href="${path}"]`)
    await page.waitForURL((u) => u.pathname === path, deadline(10000))
    await page.waitForSelector('main h1', deadline(10000))
    await page.waitForFunction(() => !document.querySelector('.loading'), null, deadline(15000))
  }
  const texts = (sel) => page.$$eval(sel, (ns) => ns.map((n) => n.textContent.trim()))
  const text = (sel) => page.textContent(sel).then((s) => s.trim())
  const focused = () => page.evaluate(() => document.activeElement?.id ?? '')

  // --- Source priority on a device with no stored order -------------------
  await go('/volume/priority')
  await page.waitForSelector('.dnd-list li', deadline(10000))
  const priority = {
    rows: await texts('.dnd-list li .grow'),
    note: !!(await page.$('.default-order')),
    alerts: await texts('.notice-error'),
  }
  if (shots) await page.screenshot({ path: `${shots}/volume_priority-default-desktop.png` })
  await page.click('.default-order button')
  await page.waitForSelector('.default-order button:not([disabled])', deadline(10000))
  priority.retry = (await texts('.dnd-list li .grow')).length === priority.rows.length && !!(await page.$('.default-order'))
  await page.click('main button.primary')
  await page.waitForSelector('.notice-ok', deadline(10000))
  priority.saved = await text('.notice-ok')
  result.steps.priority = priority

  // --- Holidays: a date typed in part is refused at its field; a whole one
  // is saved without "Add" -----------------------------------------------
  await go('/schedule/holidays')
  await page.focus('#hol-date')
  await page.keyboard.type('12')
  await page.click('main button.primary')
  await page.waitForSelector('#hol-date-err', deadline(5000))
  result.steps.holidayPartial = { error: await text('#hol-date-err'), focused: await focused() }
  await page.fill('#hol-date', '')
  await page.fill('#hol-date', '2025-12-25')
  await page.click('main button.primary')
  await page.waitForSelector('.notice-ok', deadline(10000))
  result.steps.holidaySaved = await text('.notice-ok')
  result.steps.holidayList = await texts('.holidays li .grow')

  // --- Scheduler: a new event ---------------------------------------------
  await go('/schedule')
  await page.click('button[aria-controls="ev-1-panel"]')
  await page.waitForSelector('#ev-1-volume', deadline(5000))
  const scheduler = {
    newVolume: await page.inputValue('#ev-1-volume'),
    slots: await page.$$eval('#ev-1-audio_file option', (os) => os.map((o) => o.value)),
  }
  await page.selectOption('#ev-1-audio_file', '3.wav')
  await page.fill('#ev-1-name', 'Morning')
  await page.check('#ev-1-enable')
  const setRange = (id, v) => page.$eval(id, (el, v) => {
    el.value = v
    el.dispatchEvent(new Event('input', { bubbles: true }))
  }, v)
  await setRange('#ev-1-volume', '0')
  await page.waitForSelector('#ev-1-volume-help', deadline(5000))
  scheduler.zeroWarning = await text('#ev-1-volume-help')
  await setRange('#ev-1-volume', '50')
  // A required field left empty: refused there, in view and focused.
  await page.fill('#ev-1-startTime', '')
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight))
  await page.click('main button[type=submit]')
  await page.waitForSelector('#ev-1-startTime-err', deadline(5000))
  scheduler.refused = await page.evaluate(() => {
    const el = document.activeElement
    const r = el.getBoundingClientRect()
    return { focused: el.id, inView: r.top >= 0 && r.bottom <= window.innerHeight, banner: [...document.querySelectorAll('.notice-error')].map((n) => n.textContent) }
  })
  if (shots) await page.screenshot({ path: `${shots}/schedule-refused-desktop.png` })
  await page.fill('#ev-1-startTime', '08:00')
  await page.click('main button[type=submit]')
  await page.waitForSelector('.notice-ok', deadline(10000))
  scheduler.saved = await text('.notice-ok')
  scheduler.when = await text('table.schedule tbody tr:first-child td.when')
  await page.click('button[aria-controls="ev-2-panel"]')
  await page.waitForSelector('#ev-2-audio_file', deadline(5000))
  scheduler.storedChoice = await page.inputValue('#ev-2-audio_file')
  result.steps.scheduler = scheduler

  // --- Ping: the host refused at its field; a run stopped -----------------
  await go('/network/ping')
  await page.fill('#ping-host', 'bad host!')
  await page.click('button[type=submit]')
  await page.waitForSelector('#ping-host-err', deadline(5000))
  result.steps.pingRefused = { error: await text('#ping-host-err'), focused: await focused() }
  await page.fill('#ping-host', '127.0.0.1')
  await page.click('button[type=submit]')
  await page.waitForFunction(() => /bytes from/.test(document.querySelector('pre.stream')?.textContent ?? ''), null, deadline(10000))
  await page.click('button.stop')
  await page.waitForSelector('.notice-info', deadline(5000))
  result.steps.ping = { stopped: await text('.notice-info'), lines: await text('pre.stream') }

  // --- Audio library -------------------------------------------------------
  await go('/audio')
  const facts = (n) => `section[aria-labelledby="slot-${n}"] .file-facts`
  await page.waitForFunction((sel) => /\d:\d\d/.test(document.querySelector(sel)?.textContent ?? ''), facts(1), deadline(10000))
  const audio = { defaultFacts: await text(facts(1)), free: await text('main p:has-text("Space left")') }
  answer = false
  const question = page.waitForEvent('dialog', deadline(5000))
  await page.setInputFiles('#slot-file-2', { name: 'chime.wav', mimeType: 'audio/wav', buffer: wav(1) })
  audio.asked = (await question).message()
  audio.afterRefusal = (await texts('main .notice')).join('')
  answer = true
  await page.setInputFiles('#slot-file-2', { name: 'chime.wav', mimeType: 'audio/wav', buffer: wav(1) })
  await page.waitForSelector('.notice-ok', deadline(15000))
  audio.uploaded = await text('.notice-ok')
  await page.waitForFunction((sel) => /\d:\d\d/.test(document.querySelector(sel)?.textContent ?? ''), facts(2), deadline(10000))
  audio.uploadedFacts = await text(facts(2))
  await page.click('button[aria-label="Stop playing (slot 1)"]')
  await page.waitForFunction(() => document.querySelector('.notice-ok')?.textContent.includes('stopped'), null, deadline(10000))
  audio.stopped = await text('.notice-ok')
  result.steps.audio = audio

  // --- Call records download like the operation log -------------------------
  await go('/diagnostics/calls')
  const [dl] = await Promise.all([page.waitForEvent('download', deadline(10000)), page.click('button:has-text("Download all call records")')])
  result.steps.cdrDownload = { name: dl.suggestedFilename(), size: statSync(await dl.path()).size }

  // --- Chinese: the page's language is this browser's ----------------------
  const zh = {}
  await page.selectOption('#lang', 'zh')
  await page.waitForFunction(() => document.querySelector('main h1')?.textContent === '通话记录', null, deadline(5000))
  zh.deviceAfterSwitch = await deviceLanguage()
  zh.calls = await text('main table')
  zh.title = await page.title()
  await go('/diagnostics/operations')
  zh.operations = await text('main table')
  await page.reload()
  await page.waitForSelector('main h1', deadline(10000))
  await page.waitForFunction(() => document.querySelector('main h1')?.textContent !== 'Operation log', null, deadline(5000)).catch(() => {})
  zh.afterReload = await text('main h1')
  // The device's own language, on its settings page.
  await go('/maintenance/language')
  await page.selectOption('#device-language', 'zh')
  await page.click('main button[type=submit]')
  await page.waitForSelector('.notice-ok', deadline(10000))
  zh.deviceAfterSettings = await deviceLanguage()
  await page.selectOption('#lang', 'en')
  await page.waitForFunction(() => document.querySelector('main h1')?.textContent === 'Device language', null, deadline(5000))
  zh.deviceAfterSwitchBack = await deviceLanguage()
  result.steps.chinese = zh

  // --- Every page of this set in both languages ------------------------------
  const axe = async (name) => {
    if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axePath })
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] })
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))
    })
    for (const v of found) if (v.impact === 'serious' || v.impact === 'critical') result.axe.push({ name, ...v })
  }
  const overflow = async (name) => {
    const wide = await page.evaluate(() => {
      const w = document.documentElement.clientWidth
      if (document.documentElement.scrollWidth <= w) return null
      return [...document.querySelectorAll('main *')].filter((e) => e.getBoundingClientRect().right > w + 1 && !e.closest('.table-wrap'))
        .slice(0, 3).map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : ''))
    })
    if (wide) result.overflow.push({ name, culprits: wide })
  }
  for (const lang of ['en', 'zh']) {
    await page.selectOption('#lang', lang)
    for (const path of PAGES) {
      await go(path)
      // The scheduler with an event open, as it is edited.
      if (path === '/schedule') await page.click('button[aria-controls="ev-2-panel"]')
      const name = `${path.slice(1).replace(/\//g, '_')}-${lang}`
      await axe(name)
      if (shots) await page.screenshot({ path: `${shots}/${name}-desktop.png`, fullPage: true })
      await page.setViewportSize(PHONE)
      await overflow(name)
      if (shots) await page.screenshot({ path: `${shots}/${name}-phone.png` })
      if (shots && path === '/schedule') {
        await page.$eval('#ev-2-panel', (el) => el.scrollIntoView())
        await page.screenshot({ path: `${shots}/${name}-event-phone.png` })
      }
      await page.setViewportSize(DESKTOP)
    }
  }
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e)
} finally {
  await browser.close()
}
console.log(JSON.stringify(result))
