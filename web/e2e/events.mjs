// Drives the event pages in headless Chromium against a running hallorn with
// Redis, a broker and a webhook receiver beside it: the dashboard follows a
// call from the event stream without polling, the Events page shows a test
// event live, filters by type and holds events while paused, and the MQTT
// and webhook pages save, send a test event and never show a secret back.
// Prints one JSON object with what it saw; the calling test checks the
// device's side.
//   node events.mjs <base URL> <user> <password> <SIP user@realm> [screenshot dir]
import { chromium } from 'playwright-core'
import { createRequire } from 'node:module'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'

const [base, user, password, account, shots] = process.argv.slice(2)
const require = createRequire(import.meta.url)
const axePath = require.resolve('axe-core/axe.min.js')
const result = { consoleErrors: [], axe: [], overflow: [], steps: {} }
const DESKTOP = { width: 1280, height: 860 }
const PHONE = { width: 390, height: 780 }
const deadline = (ms) => ({ timeout: ms })
const SECRETS = ['mqtt-pass-1', 'hook-secret-1']
if (shots) mkdirSync(shots, { recursive: true })

const redis = (...args) => execFileSync('redis-cli', args, { encoding: 'utf8' }).trim()
const [sipUser, realm] = account.split('@')
function callEvent(type, status) {
  if (status) redis('SET', `baresip-call-status-${sipUser}-${realm}`, JSON.stringify({ status }))
  else redis('DEL', `baresip-call-status-${sipUser}-${realm}`)
  redis('PUBLISH', 'session-channel', JSON.stringify({ type, peeruri: `sip:2001@${realm}`, peerdisplayname: 'Front Door', direction: 'incoming' }))
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
})
try {
  const context = await browser.newContext({ viewport: DESKTOP, locale: 'en-US' })
  const page = await context.newPage()
  page.on('console', (m) => {
    if (m.type() === 'error') result.consoleErrors.push({ url: page.url(), at: m.location()?.url, text: m.text() })
  })
  page.on('pageerror', (e) => result.consoleErrors.push({ url: page.url(), text: String(e) }))
  // Every request of the page to a status route: the dashboard must not poll.
  const polled = []
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname
    if (['/api/get-device-info', '/api/get-system-info'].includes(path)) polled.push(path)
  })

  const axe = async (name) => {
    if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axePath })
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] })
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))
    })
    for (const v of found) if (v.impact === 'serious' || v.impact === 'critical') result.axe.push({ name, ...v })
  }
  // Both layouts: axe and a picture on the desktop, no sideways scrolling
  // and a picture on the phone.
  const look = async (name) => {
    await axe(name)
    if (shots) await page.screenshot({ path: `${shots}/${name}-desktop.png`, fullPage: true })
    await page.setViewportSize(PHONE)
    const wide = await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth)
    if (wide) result.overflow.push(name)
    if (shots) await page.screenshot({ path: `${shots}/${name}-phone.png`, fullPage: true })
    await page.setViewportSize(DESKTOP)
  }
  const secretsShown = () =>
    page.$$eval('input', (ins, secrets) => ins.filter((i) => secrets.some((s) => i.value.includes(s))).map((i) => i.id), SECRETS)
  const api = (path, body) =>
    page.evaluate(
      async ([path, body]) => {
        const r = await fetch(path, {
          method: body === undefined ? 'GET' : 'POST',
          headers: { Authorization: localStorage.getItem('hallorn.token'), 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        })
        return { status: r.status, body: await r.json() }
      },
      [path, body],
    )

  await page.goto(base + '/login')
  await page.fill('#login-user', user)
  await page.fill('#login-password', password)
  await page.click('button[type=submit]')
  await page.waitForURL((u) => u.pathname === '/', deadline(10000))

  // The dashboard: loaded once, then live.
  await page.waitForSelector('#dash-sip', deadline(10000))
  await page.waitForSelector('.live-open', deadline(10000))
  await page.waitForTimeout(500) // the first reads are all in
  const before = polled.length
  callEvent('CALL_INCOMING', 'ringing')
  await page.waitForSelector('.call-banner .call-number', deadline(10000))
  result.steps.banner = await page.textContent('.call-banner')
  result.steps.sipWhileRinging = await page.textContent('#dash-sip + .status-list')
  result.steps.pollsDuringCall = polled.slice(before)
  result.steps.dashboardText = await page.textContent('main')
  result.steps.groupHead = await page.$$eval('#dash-mc ~ .dash-groups thead th', (hs) => hs.map((h) => h.textContent.trim()))
  result.steps.groupRows = await page.$$eval('#dash-mc ~ .dash-groups tbody tr', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent.trim())))
  await look('dashboard-call')
  callEvent('CALL_CLOSED', null)
  await page.waitForSelector('.call-banner', { state: 'detached', ...deadline(10000) })
  result.steps.pollsAfterCall = polled.slice(before)

  // The Events page: a test event live, the filter, the pause.
  await page.click('#nav a[href="/integration/events"]')
  await page.waitForSelector('.live-open', deadline(10000))
  await api('/api/send-test-event', {})
  await page.waitForSelector('.ev-list li.ev-test', deadline(10000))
  result.steps.testEventLine = await page.textContent('.ev-list li.ev-test')
  // Only calls: a test event that follows a call does not show, the call does.
  await page.click('.ev-filter input[value=call]')
  await page.waitForSelector('.live-open', deadline(10000))
  await page.waitForTimeout(300)
  await api('/api/send-test-event', {})
  callEvent('CALL_INCOMING', 'ringing')
  await page.waitForSelector('.ev-list li.ev-call', deadline(10000))
  await page.waitForTimeout(1000)
  result.steps.filtered = await page.$$eval('.ev-list li', (ls) => ls.map((l) => l.className))
  callEvent('CALL_CLOSED', null)
  await page.click('button:has-text("Show every type")')
  await page.waitForSelector('.live-open', deadline(10000))
  await page.click('button:has-text("Pause")')
  const shownBefore = await page.$$eval('.ev-list li.ev-test', (ls) => ls.length)
  await api('/api/send-test-event', {})
  await page.waitForSelector('.held:has-text("1 new")', deadline(10000))
  result.steps.held = await page.textContent('.held')
  result.steps.pausedShown = (await page.$$eval('.ev-list li.ev-test', (ls) => ls.length)) - shownBefore
  await page.click('button:has-text("Resume")')
  result.steps.resumedShown = (await page.$$eval('.ev-list li.ev-test', (ls) => ls.length)) - shownBefore
  await page.click('.ev-list li.ev-test details summary')
  result.steps.json = await page.textContent('.ev-list li.ev-test details pre')
  await look('events')

  // MQTT: saved with a password, connected, the test event counted.
  await page.click('#nav a[href="/integration/mqtt"]')
  await page.waitForSelector('#mqtt-host', deadline(10000))
  await page.check('#mqtt-enable')
  await page.fill('#mqtt-port', '99999')
  await page.click('button[type=submit]')
  result.steps.mqttBadPort = await page.textContent('#mqtt-port-err')
  await page.fill('#mqtt-port', '1883')
  await page.fill('#mqtt-host', '127.0.0.1')
  await page.fill('#mqtt-topic-prefix', 'site/speaker')
  await page.selectOption('#mqtt-qos', '1')
  await page.fill('#mqtt-password', 'mqtt-pass-1')
  await page.fill('#mqtt-username', 'speaker')
  await page.click('button[type=submit]')
  await page.waitForSelector('form .notice-ok', deadline(10000))
  result.steps.mqttSaved = await page.textContent('form .notice-ok')
  result.steps.mqttSecretsAfterSave = await secretsShown()
  await page.reload()
  await page.waitForSelector('#mqtt-host', deadline(10000))
  result.steps.mqttPassword = await page.$eval('#mqtt-password', (i) => ({ value: i.value, placeholder: i.placeholder }))
  result.steps.mqttSecretsAfterReload = await secretsShown()
  for (let i = 0; i < 40; i++) {
    if (await page.$('.badge-ok:has-text("Connected")')) break
    await page.click('section[aria-labelledby=mqtt-status] button:has-text("Refresh")')
    await page.waitForTimeout(250)
  }
  result.steps.mqttBadge = await page.textContent('section[aria-labelledby=mqtt-status] .badge')
  await page.click('button.test-event')
  await page.waitForSelector('section[aria-labelledby=mqtt-status] .notice-ok:has-text("published")', deadline(10000))
  result.steps.mqttTest = await page.textContent('section[aria-labelledby=mqtt-status] .notice-ok')
  await look('mqtt')

  // Webhooks: checked in the browser, saved, the secret kept but never shown.
  await page.click('#nav a[href="/integration/webhooks"]')
  await page.waitForSelector('#wh-retry', deadline(10000))
  await page.click('button:has-text("Add a target")')
  await page.fill('#wh-0-url', 'http://127.0.0.1:9000/hook')
  await page.click('button[type=submit]')
  result.steps.hookHttpRefused = await page.textContent('#wh-0-url-err')
  await page.check('#wh-0-http')
  await page.fill('#wh-0-secret', 'hook-secret-1')
  await page.click('.wh-target input[value=test]')
  await page.click('button[type=submit]')
  await page.waitForSelector('form .notice-ok', deadline(10000))
  result.steps.hookSaved = await page.textContent('form .notice-ok')
  await page.reload()
  await page.waitForSelector('#wh-0-secret', deadline(10000))
  result.steps.hookSecret = await page.$eval('#wh-0-secret', (i) => ({ value: i.value, placeholder: i.placeholder }))
  // Saved again without typing the secret: the device keeps it.
  await page.fill('#wh-retry', '20')
  await page.click('button[type=submit]')
  await page.waitForSelector('form .notice-ok', deadline(10000))
  result.steps.hookSecretsShown = await secretsShown()
  await page.click('button.test-event')
  await page.waitForSelector('.notice-ok:has-text("Test event sent")', deadline(10000))
  for (let i = 0; i < 40; i++) {
    const n = await page.$eval('.wh-delivered', (d) => Number(d.textContent)).catch(() => 0)
    if (n > 0) break
    await page.click('button:has-text("Refresh the counters")')
    await page.waitForTimeout(250)
  }
  result.steps.hookDelivered = await page.$eval('.wh-delivered', (d) => Number(d.textContent)).catch(() => 0)
  await look('webhooks')

  // The same pages in Chinese.
  await page.selectOption('#lang', 'zh')
  callEvent('CALL_INCOMING', 'ringing')
  await page.click('#nav a[href="/"]')
  await page.waitForSelector('.call-banner', deadline(10000))
  result.steps.dashboardZh = await page.textContent('main')
  await look('dashboard-zh')
  callEvent('CALL_CLOSED', null)
  for (const [path, name] of [['/integration/events', 'events-zh'], ['/integration/mqtt', 'mqtt-zh'], ['/integration/webhooks', 'webhooks-zh']]) {
    await page.click(`#nav a[href="${path}"]`)
    await page.waitForSelector('main h1', deadline(10000))
    await page.waitForFunction(() => !document.querySelector('.loading'), null, deadline(10000))
    await page.waitForTimeout(300)
    await look(name)
  }
  result.steps.menuZh = await page.textContent('#nav')
  await page.selectOption('#lang', 'en')
} catch (e) {
  result.error = String(e.stack || e)
} finally {
  await browser.close()
}
console.log(JSON.stringify(result))
