// Drives the Announce page in headless Chromium against a running hallorn
// with Redis beside it: an empty text is refused at its field, a refusal of
// the device lands at its field, an announcement shows as playing (from the
// event stream) and is stopped, a preview plays in the browser, the page in
// Chinese, an operator's menu has it and a viewer's not, and the player API
// switched off is said plainly. Prints one JSON
// object with what it saw; the calling test checks the bus.
//   node announce.mjs <base URL> <user> <password> [screenshot dir]
import { chromium } from 'playwright-core'
import { createRequire } from 'node:module'
import { mkdirSync } from 'node:fs'

const [base, user, password, shots] = process.argv.slice(2)
const require = createRequire(import.meta.url)
const axePath = require.resolve('axe-core/axe.min.js')
const result = { consoleErrors: [], axe: [], overflow: [], steps: {} }
const DESKTOP = { width: 1280, height: 860 }
const PHONE = { width: 390, height: 780 }
const deadline = (ms) => ({ timeout: ms })
const TEXT = 'The building closes in fifteen minutes. Please make your way to the nearest exit and take your belongings with you.'
if (shots) mkdirSync(shots, { recursive: true })

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--autoplay-policy=no-user-gesture-required'],
})
try {
  const context = await browser.newContext({ viewport: DESKTOP, locale: 'en-US' })
  const page = await context.newPage()
  // The refusals the test asks for (400 replies) are the page's input, not faults.
  let refusals = 0
  page.on('console', (m) => {
    if (m.type() !== 'error') return
    if (refusals > 0 && /status of 400/.test(m.text())) {
      refusals--
      return
    }
    result.consoleErrors.push({ url: page.url(), at: m.location()?.url, text: m.text() })
  })
  page.on('pageerror', (e) => result.consoleErrors.push({ url: page.url(), text: String(e) }))
  const sent = []
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/play-announcement') sent.push(r.postData())
  })

  const axe = async (name) => {
    if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axePath })
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] })
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))
    })
    for (const v of found) if (v.impact === 'serious' || v.impact === 'critical') result.axe.push({ name, ...v })
  }
  const look = async (name) => {
    await axe(name)
    if (shots) await page.screenshot({ path: `${shots}/${name}-desktop.png`, fullPage: true })
    await page.setViewportSize(PHONE)
    const wide = await page.evaluate(() => {
      const w = document.documentElement.clientWidth
      if (document.documentElement.scrollWidth <= w) return null
      return [...document.querySelectorAll('main *')].filter((e) => e.getBoundingClientRect().right > w + 1).slice(0, 3)
        .map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (typeof e.className === 'string' && e.className ? '.' + e.className.trim().replace(/\s+/g, '.') : ''))
    })
    if (wide) result.overflow.push({ name, culprits: wide })
    if (shots) await page.screenshot({ path: `${shots}/${name}-phone.png`, fullPage: true })
    await page.setViewportSize(DESKTOP)
  }
  const api = (path, body) =>
    page.evaluate(
      async ([path, body]) => {
        const r = await fetch(path, {
          method: 'POST',
          headers: { Authorization: localStorage.getItem('hallorn.token'), 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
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

  // Through the menu; the voice starts as the device's language.
  await page.waitForSelector('#nav a', deadline(10000))
  result.steps.menu = !!(await page.$('#nav a[href="/audio/announce"]'))
  await page.click('#nav a[href="/audio/announce"]')
  await page.waitForSelector('#ann-text', deadline(10000))
  await page.waitForFunction(() => document.querySelector('#ann-language')?.value, null, deadline(10000))
  result.steps.language = await page.$eval('#ann-language', (s) => s.value)
  result.steps.count = (await page.textContent('#ann-text-count')).trim()

  // An empty text (spaces only) stays in the browser.
  await page.fill('#ann-text', '   ')
  await page.click('button[type=submit]')
  await page.waitForSelector('#ann-text-err', deadline(5000))
  result.steps.emptyError = (await page.textContent('#ann-text-err')).trim()
  result.steps.emptyFocus = await page.evaluate(() => document.activeElement?.id)
  if (sent.length) throw new Error('an empty text was sent: ' + sent.join())

  // A chime slot with no sound: the device refuses it, at the chime's field.
  await page.fill('#ann-text', TEXT)
  await page.selectOption('#ann-chime', '2')
  refusals++
  await page.click('button[type=submit]')
  await page.waitForSelector('#ann-chime-err', deadline(10000))
  result.steps.chimeError = (await page.textContent('#ann-chime-err')).trim()

  // Sent, three times over, at 40 %: playing in the list.
  await page.selectOption('#ann-chime', '0')
  await page.selectOption('#ann-repeat', '3')
  await page.uncheck('#ann-own-volume')
  await page.waitForSelector('#ann-volume', deadline(5000))
  await page.$eval('#ann-volume', (r) => {
    r.value = '40'
    r.dispatchEvent(new Event('input', { bubbles: true }))
  })
  await page.click('button[type=submit]')
  await page.waitForSelector('.status-area .notice-ok', deadline(10000))
  result.steps.sent = (await page.textContent('.status-area .notice-ok')).trim()
  await page.waitForSelector('.ann-list li.ann-playing', deadline(30000))
  result.steps.playing = await page.textContent('.ann-list li.ann-playing')

  // The preview meanwhile: rendered, handed to the browser's player.
  await page.fill('#ann-text', 'Hello. This is a preview.')
  await page.selectOption('#ann-repeat', '1')
  await page.click('button.ann-preview')
  await page.waitForSelector('.ann-player audio', deadline(30000))
  await page.waitForFunction(() => {
    const a = document.querySelector('.ann-player audio')
    return a && a.readyState >= 1 && a.duration > 0
  }, null, deadline(15000))
  result.steps.preview = await page.$eval('.ann-player audio', (a) => ({ src: a.src, duration: a.duration }))
  await page.$eval('.ann-player audio', (a) => a.play().catch(() => {}))
  await page.click('button.ann-preview-stop', deadline(5000)).catch(() => {})
  await look('announce')

  // Stopped: the list empties.
  await page.click('.ann-list li.ann-playing button.ann-stop')
  await page.waitForSelector('.ann-empty', deadline(15000))
  result.steps.stopped = (await page.textContent('.status-area .notice-ok')).trim()
  result.steps.afterStop = (await page.textContent('.ann-empty')).trim()

  // In Chinese, with a Chinese announcement playing.
  await page.selectOption('#lang', 'zh')
  await page.waitForFunction(() => document.querySelector('main h1')?.textContent === '语音播报', null, deadline(10000))
  result.steps.zhTitle = await page.textContent('main h1')
  await page.selectOption('#ann-language', 'zh')
  await page.fill('#ann-text', '大楼将在十五分钟后关闭，请前往最近的出口，并带好随身物品。')
  await page.selectOption('#ann-repeat', '3')
  await page.click('button[type=submit]')
  await page.waitForSelector('.ann-list li.ann-playing', deadline(30000))
  await look('announce-zh')
  await page.click('.ann-list li.ann-playing button.ann-stop')
  await page.waitForSelector('.ann-empty', deadline(15000))
  await page.selectOption('#lang', 'en')
  await page.waitForFunction(() => document.querySelector('main h1')?.textContent === 'Announce', null, deadline(10000))

  // Operators and up: in an operator's menu, not in a viewer's (nor
  // reached by its address).
  const roleView = async (name, role) => {
    const made = await api('/api/set-user', { name, role, password: 'pass-' + name })
    if (made.body.status !== 'success') throw new Error('user not made: ' + JSON.stringify(made))
    const ctx = await browser.newContext({ viewport: DESKTOP, locale: 'en-US' })
    const other = await ctx.newPage()
    await other.goto(base + '/login')
    await other.fill('#login-user', name)
    await other.fill('#login-password', 'pass-' + name)
    await other.click('button[type=submit]')
    await other.waitForURL((u) => u.pathname === '/', deadline(10000))
    await other.waitForSelector('#nav a', deadline(10000))
    const menu = await other.$$eval('#nav a', (as) => as.map((a) => a.getAttribute('href')))
    await other.goto(base + '/audio/announce')
    await other.waitForSelector('main h1', deadline(10000))
    const landed = new URL(other.url()).pathname
    await ctx.close()
    return { inMenu: menu.includes('/audio/announce'), landed }
  }
  result.steps.operator = await roleView('oper1', 'operator')
  result.steps.viewer = await roleView('view1', 'viewer')

  // The player API switched off: said plainly, nothing played.
  const off = await api('/api/update-value', { section: 'api', key: 'player_enable', value: 'no' })
  if (off.status !== 200) throw new Error('player_enable not switched off: ' + JSON.stringify(off))
  await page.click('button[type=submit]')
  await page.waitForSelector('.status-area .notice-error', deadline(10000))
  result.steps.playerOff = (await page.textContent('.status-area .notice-error')).trim()
  await look('announce-off')
} catch (e) {
  result.error = String(e.stack || e)
} finally {
  await browser.close()
}
console.log(JSON.stringify(result))
