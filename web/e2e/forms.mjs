// Drives the page flow of the front end's forms in headless Chromium
// against a running hallorn: the keyboard path to a form, no stored
// password in any input, an untouched SIP account that saves, the first
// error focused and in view on a phone, the question before changes are
// thrown away, the draft offered back after a session ended, and the page
// for an unknown path. Prints one JSON object with what it saw; the calling
// test checks it and the device's side.
//   node forms.mjs <base URL> <user> <password> <secrets, comma-separated> [screenshot dir]
import { chromium } from 'playwright-core'
import { createRequire } from 'node:module'
import { mkdirSync } from 'node:fs'

const [base, user, password, secretList, shots] = process.argv.slice(2)
const secrets = secretList.split(',').filter(Boolean)
const require = createRequire(import.meta.url)
const axePath = require.resolve('axe-core/axe.min.js')
const result = { steps: {}, consoleErrors: [], axe: [], dialogs: [] }
const DESKTOP = { width: 1280, height: 860 }
const PHONE = { width: 390, height: 780 }
const deadline = (ms) => ({ timeout: ms })
if (shots) mkdirSync(shots, { recursive: true })

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
})
try {
  const context = await browser.newContext({ viewport: DESKTOP, locale: 'en-US' })
  const page = await context.newPage()
  let provoking = false
  page.on('console', (m) => {
    if (m.type() === 'error' && !provoking) result.consoleErrors.push({ url: page.url(), text: m.text() })
  })
  page.on('pageerror', (e) => result.consoleErrors.push({ url: page.url(), text: String(e) }))
  // Questions are answered as the case in hand says; each is recorded.
  let answer = 'accept'
  page.on('dialog', async (d) => {
    result.dialogs.push({ type: d.type(), message: d.message(), answer })
    if (answer === 'accept') await d.accept()
    else await d.dismiss()
  })
  const dialogsSince = (n) => result.dialogs.slice(n).map((d) => d.type)

  const axe = async (name) => {
    if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axePath })
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] })
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))
    })
    for (const v of found) if (v.impact === 'serious' || v.impact === 'critical') result.axe.push({ name, ...v })
  }
  const shoot = async (name, full = true) => {
    if (shots) await page.screenshot({ path: `${shots}/${name}.png`, fullPage: full })
  }
  const active = () =>
    page.evaluate(() => {
      const a = document.activeElement
      return { tag: a?.tagName.toLowerCase(), id: a?.id ?? '', cls: String(a?.className ?? ''), href: a?.getAttribute('href') ?? '', text: (a?.textContent ?? '').trim().slice(0, 40) }
    })
  // Where an element sits against what covers the screen's edges: the top
  // bar and the sticky action bar.
  const placement = (selector) =>
    page.evaluate((sel) => {
      const el = sel === ':focus' ? document.activeElement : document.querySelector(sel)
      if (!el) return null
      const r = el.getBoundingClientRect()
      const top = document.querySelector('.topbar')?.getBoundingClientRect().bottom ?? 0
      const bar = document.querySelector('.action-bar')
      const barTop = bar && el.closest('.action-bar') !== bar ? bar.getBoundingClientRect().top : innerHeight
      return { top: r.top, bottom: r.bottom, clearTop: top, clearBottom: Math.min(barTop, innerHeight), height: innerHeight, text: el.textContent?.trim() ?? '' }
    }, selector)
  const inView = (p) => !!p && p.top >= p.clearTop - 1 && p.bottom <= p.clearBottom + 1 && p.bottom > p.top
  const token = () => page.evaluate(() => localStorage.getItem('hallorn.token'))
  const logIn = async () => {
    await page.fill('#login-user', user)
    await page.fill('#login-password', password)
    await page.press('#login-password', 'Enter')
  }
  const ready = async () => {
    await page.waitForSelector('main h1', deadline(10000))
    await page.waitForFunction(() => !document.querySelector('.loading'), null, deadline(15000))
  }

  // --- The keyboard flow: skip link first, the heading after a choice, the
  // focus kept on Save. Tab presses are counted from the login.
  await page.goto(base + '/login')
  await logIn()
  await page.waitForSelector('#nav a[href="/volume"]', deadline(10000))
  await ready()
  const kb = { toMenu: 0, toField: 0 }
  result.steps.keyboard = kb
  await page.keyboard.press('Tab')
  kb.toMenu++
  kb.first = await active()
  for (; kb.toMenu < 120; kb.toMenu++) {
    if ((await active()).href === '/volume') break
    await page.keyboard.press('Tab')
  }
  await page.keyboard.press('Enter')
  await page.waitForURL((u) => u.pathname === '/volume', deadline(10000))
  await page.waitForSelector('#volume-masterVolume-volume_out', deadline(10000))
  await page.waitForFunction(() => document.activeElement?.tagName === 'H1', null, deadline(3000)).catch(() => {})
  kb.afterChoice = await active()
  for (; kb.toField < 120; kb.toField++) {
    if ((await active()).id === 'volume-masterVolume-volume_out') break
    await page.keyboard.press('Tab')
  }
  await page.focus('main button[type=submit]')
  await page.keyboard.press('Enter')
  await page.waitForSelector('.notice-ok, main .notice-error', deadline(15000))
  kb.status = await page.textContent('.status-area')
  kb.afterSave = await active()

  // --- No stored password in any input of any screen --------------------
  const menu = await page.$$eval('#nav a', (as) => as.map((a) => a.getAttribute('href')))
  result.steps.passwords = { screens: 0, passwordInputs: 0, leaks: [] }
  for (const path of menu) {
    await page.click(`#nav a[href="${path}"]`)
    await page.waitForURL((u) => u.pathname === path, deadline(10000))
    await ready().catch(() => {})
    const seen = await page.evaluate((secrets) => {
      const leaks = []
      let passwordInputs = 0
      for (const i of document.querySelectorAll('input, textarea')) {
        if (i.type === 'password') passwordInputs++
        const v = i.value ?? ''
        if ((i.type === 'password' && v !== '') || secrets.some((s) => v.includes(s) || (i.getAttribute('value') ?? '').includes(s))) {
          leaks.push({ id: i.id, type: i.type, placeholder: i.placeholder })
        }
      }
      return { leaks, passwordInputs, placeholders: [...document.querySelectorAll('input[type=password]')].map((i) => i.placeholder) }
    }, secrets)
    result.steps.passwords.screens++
    result.steps.passwords.passwordInputs += seen.passwordInputs
    for (const l of seen.leaks) result.steps.passwords.leaks.push({ path, ...l })
    if (path === '/sip/account/1') result.steps.passwords.sipPlaceholders = seen.placeholders
  }

  // --- An untouched SIP account saves, on a phone, and says so in view ----
  await page.setViewportSize(PHONE)
  await page.click('.menu-button')
  await page.click('#nav a[href="/sip/account/1"]')
  await page.waitForSelector('#sip-1-transport', deadline(10000))
  const sip = await page.evaluate(() => ({
    transport: document.querySelector('#sip-1-transport').value,
    nat: document.querySelector('#sip-1-nat_mode').value,
    lifetime: document.querySelector('#sip-1-reg_expires').value,
    choose: [...document.querySelectorAll('main select')].filter((s) => s.selectedOptions[0]?.disabled).map((s) => s.id),
  }))
  await shoot('sip-account-phone', false)
  await page.click('main button[type=submit]')
  await page.waitForSelector('.status-area .notice', deadline(15000))
  sip.status = await page.textContent('.status-area')
  sip.statusInView = inView(await placement('.status-area .notice'))
  sip.saveInView = inView(await placement('main button[type=submit]'))
  result.steps.sip = sip
  await shoot('sip-account-saved-phone', false)

  // --- The first error is focused and in view; ranges name their unit ----
  await page.fill('#sip-1-server', 'bad host!')
  await page.fill('#sip-1-reg_expires', '5')
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight))
  const firstError = { barInView: inView(await placement('main button[type=submit]')) }
  await page.click('main button[type=submit]')
  await page.waitForSelector('#sip-1-server-err', deadline(5000))
  await page.waitForTimeout(100) // the scroll settles
  firstError.focused = (await active()).id
  firstError.place = await placement(':focus')
  firstError.inView = inView(firstError.place)
  firstError.status = await page.textContent('.status-area')
  firstError.statusInView = inView(await placement('.status-area .notice'))
  firstError.range = await page.textContent('#sip-1-reg_expires-err')
  await axe('sip errors phone')
  await shoot('sip-errors-phone', false)
  // The next edit clears the status line.
  await page.fill('#sip-1-reg_expires', '3600')
  firstError.statusAfterEdit = (await page.textContent('.status-area')).trim()
  result.steps.firstError = firstError
  await page.click('main button:has-text("Reload")')
  await page.waitForFunction(() => document.querySelector('#sip-1-server')?.value !== 'bad host!', null, deadline(10000))
  await page.setViewportSize(DESKTOP)

  // --- Changes are not thrown away without asking -------------------------
  await page.goto(base + '/services/onvif')
  await page.waitForSelector('#onvif-username', deadline(10000))
  await page.fill('#onvif-username', 'changed-name')
  const prompts = {}
  const kept = async () => (await page.inputValue('#onvif-username')) === 'changed-name' && new URL(page.url()).pathname === '/services/onvif'
  answer = 'dismiss'
  let n = result.dialogs.length
  await page.click('#nav a[href="/network/ssh"]')
  await page.waitForTimeout(300)
  prompts.menu = { dialogs: dialogsSince(n), kept: await kept() }
  n = result.dialogs.length
  await page.click('main button:has-text("Reload")')
  await page.waitForTimeout(300)
  prompts.reloadButton = { dialogs: dialogsSince(n), kept: await kept() }
  n = result.dialogs.length
  await page.reload({ timeout: 2000 }).catch(() => {}) // stays when the question is refused
  prompts.browserReload = { dialogs: dialogsSince(n), kept: await kept() }
  n = result.dialogs.length
  await page.click('.logout')
  await page.waitForTimeout(300)
  prompts.logout = { dialogs: dialogsSince(n), kept: await kept(), token: !!(await token()) }
  answer = 'accept'
  n = result.dialogs.length
  await page.click('#nav a[href="/network/ssh"]')
  await page.waitForURL((u) => u.pathname === '/network/ssh', deadline(10000))
  prompts.leaveAgreed = { dialogs: dialogsSince(n) }
  // A page without changes is left without a question.
  await page.waitForSelector('#ssh-sshd', deadline(10000))
  n = result.dialogs.length
  await page.click('#nav a[href="/network/ptp"]')
  await page.waitForURL((u) => u.pathname === '/network/ptp', deadline(10000))
  prompts.unchanged = { dialogs: dialogsSince(n) }
  result.steps.prompts = prompts

  // --- A session that ends during an edit keeps the draft -----------------
  await page.click('#nav a[href="/services/onvif"]')
  await page.waitForSelector('#onvif-password', deadline(10000))
  await page.fill('#onvif-username', 'draft-name')
  await page.fill('#onvif-password', 'typed-secret')
  const draft = {}
  // Ended behind the page's back (idle time, revoked): the save is refused.
  provoking = true
  await page.evaluate(async (t) => fetch('/api/logout', { method: 'POST', headers: { Authorization: t } }), await token())
  await page.click('main button[type=submit]')
  await page.waitForURL(/\/login\?.*expired=1/, deadline(10000))
  await page.waitForSelector('.notice-info', deadline(5000))
  draft.loginNote = await page.textContent('.notice-info')
  draft.stored = await page.evaluate(() => Object.entries(sessionStorage).filter(([k]) => k.startsWith('hallorn.draft')))
  await axe('login after the session ended')
  await shoot('login-draft-kept-desktop')
  await logIn()
  provoking = false
  await page.waitForURL((u) => u.pathname === '/services/onvif', deadline(10000))
  await page.waitForSelector('.draft-offer', deadline(10000))
  draft.offer = await page.textContent('.draft-offer')
  draft.before = await page.inputValue('#onvif-username')
  await axe('draft offered')
  await shoot('onvif-draft-offer-desktop')
  await page.click('.draft-offer button:has-text("Restore")')
  draft.restored = await page.inputValue('#onvif-username')
  draft.password = await page.inputValue('#onvif-password')
  draft.offerGone = !(await page.$('.draft-offer'))
  draft.storedAfter = await page.evaluate(() => Object.keys(sessionStorage).filter((k) => k.startsWith('hallorn.draft')))
  result.steps.draft = draft
  await page.click('main button:has-text("Reload")') // accepted: back to the stored values

  // --- An unknown path says so --------------------------------------------
  await page.goto(base + '/no/such/page')
  await page.waitForSelector('main h1', deadline(10000))
  result.steps.notFound = { title: await page.textContent('main h1'), path: new URL(page.url()).pathname, text: await page.textContent('main') }
  await axe('not found')
  await shoot('not-found-desktop')
  await page.setViewportSize(PHONE)
  result.steps.phoneLogout = await page.$eval('.logout', (b) => ({ text: b.innerText.trim(), svg: !!b.querySelector('svg'), width: b.getBoundingClientRect().width }))
  await shoot('not-found-phone', false)

  // --- Screens in both languages, desktop and phone ------------------------
  const FORMS = ['/sip/account/1', '/volume', '/intercom/multicast', '/network', '/services/onvif', '/sip/advanced']
  for (const lang of ['en', 'zh']) {
    await page.setViewportSize(DESKTOP)
    await page.goto(base + '/')
    await page.waitForSelector('#lang', deadline(10000))
    if ((await page.inputValue('#lang')) !== lang) {
      await page.selectOption('#lang', lang)
      await page.waitForTimeout(300)
    }
    for (const path of FORMS) {
      await page.setViewportSize(DESKTOP)
      await page.goto(base + path)
      await ready()
      await axe(`${lang} ${path}`)
      const name = path.slice(1).replace(/\//g, '_')
      await shoot(`${name}-${lang}-desktop`)
      await page.setViewportSize(PHONE)
      await shoot(`${name}-${lang}-phone`, false)
    }
    // The range message in this language, at the field, on a phone.
    await page.goto(base + '/sip/account/1')
    await page.waitForSelector('#sip-1-reg_expires', deadline(10000))
    await page.fill('#sip-1-reg_expires', '5')
    await page.click('main button[type=submit]')
    await page.waitForSelector('#sip-1-reg_expires-err', deadline(5000))
    result.steps['range_' + lang] = await page.textContent('#sip-1-reg_expires-err')
    await shoot(`sip-error-${lang}-phone`, false)
    await page.click('main button:has-text("' + (lang === 'zh' ? '重新读取' : 'Reload') + '")')
  }
  await page.setViewportSize(DESKTOP)
  await page.selectOption('#lang', 'en')
  await page.waitForTimeout(300)
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e)
} finally {
  await browser.close()
}
console.log(JSON.stringify(result))
