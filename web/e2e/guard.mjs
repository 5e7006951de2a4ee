// Drives the pages with their own forms in headless Chromium against a
// running hallorn: a changed page asks before it is left (and stays with
// the change when the question is refused), an unchanged one does not, and
// a session that ends during an edit keeps a draft that is offered back
// after the login, without any typed password. Prints one JSON object with
// what it saw; the calling test checks it.
//   node guard.mjs <base URL> <user> <password> [screenshot dir]
import { chromium } from 'playwright-core'
import { createRequire } from 'node:module'
import { mkdirSync } from 'node:fs'

const [base, user, password, shots] = process.argv.slice(2)
const require = createRequire(import.meta.url)
const axePath = require.resolve('axe-core/axe.min.js')
const result = { leave: {}, drafts: {}, consoleErrors: [], axe: [], dialogs: [] }
const deadline = (ms) => ({ timeout: ms })
if (shots) mkdirSync(shots, { recursive: true })
const ELSEWHERE = '/volume' // a generic form, left unchanged

// The pages, how each is changed, and how the change is seen.
const PAGES = [
  { name: 'holidays', path: '/schedule/holidays', field: '#hol-date',
    change: async (p) => { await p.fill('#hol-date', '2027-05-01'); await p.click('main form button[type=submit]') },
    value: (p) => p.evaluate(() => [...document.querySelectorAll('.dnd-list li')].map((li) => li.textContent).join(' ')) },
  { name: 'scheduler', path: '/schedule', field: '#ev-1-enable',
    // Opening an event to look at it is no change.
    look: (p) => p.click('button[aria-controls="ev-1-panel"]'),
    change: async (p) => { await p.click('button[aria-controls="ev-1-panel"]'); await p.fill('#ev-1-name', 'guard-event') },
    value: (p) => p.inputValue('#ev-1-name') },
  { name: 'mqtt', path: '/integration/mqtt', field: '#mqtt-host', reload: true,
    change: (p) => p.fill('#mqtt-host', 'broker.example'),
    value: (p) => p.inputValue('#mqtt-host') },
  { name: 'announce', path: '/audio/announce', field: '#ann-text',
    change: (p) => p.fill('#ann-text', 'Guard text'),
    value: (p) => p.inputValue('#ann-text') },
]

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
})
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'en-US' })
  const page = await context.newPage()
  let provoking = false
  page.on('console', (m) => {
    if (m.type() === 'error' && !provoking) result.consoleErrors.push({ url: page.url(), text: m.text() })
  })
  page.on('pageerror', (e) => result.consoleErrors.push({ url: page.url(), text: String(e) }))
  let answer = 'accept'
  page.on('dialog', async (d) => {
    result.dialogs.push({ type: d.type(), message: d.message(), answer })
    if (answer === 'accept') await d.accept()
    else await d.dismiss()
  })
  const dialogsSince = (n) => result.dialogs.slice(n).map((d) => d.type)
  const here = () => new URL(page.url()).pathname
  const axe = async (name) => {
    if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axePath })
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] })
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))
    })
    for (const v of found) if (v.impact === 'serious' || v.impact === 'critical') result.axe.push({ name, ...v })
  }
  const logIn = async () => {
    await page.fill('#login-user', user)
    await page.fill('#login-password', password)
    await page.press('#login-password', 'Enter')
  }
  const open = async (pg) => {
    await page.click(`#nav a[href="${pg.path}"]`)
    await page.waitForURL((u) => u.pathname === pg.path, deadline(10000))
    await page.waitForSelector(pg.field, deadline(10000))
    await page.waitForFunction(() => !document.querySelector('.loading'), null, deadline(15000))
  }
  const leave = async () => {
    await page.click(`#nav a[href="${ELSEWHERE}"]`)
    await page.waitForTimeout(300)
  }

  await page.goto(base + '/login')
  await logIn()
  await page.waitForSelector(`#nav a[href="${ELSEWHERE}"]`, deadline(10000))

  // --- Leaving a changed page asks; refused, the page keeps the change -----
  for (const pg of PAGES) {
    const seen = {}
    result.leave[pg.name] = seen
    await open(pg)
    if (pg.look) await pg.look(page)
    let n = result.dialogs.length
    await leave()
    seen.unchanged = { dialogs: dialogsSince(n), left: here() === ELSEWHERE }
    await open(pg)
    await pg.change(page)
    const changed = await pg.value(page)
    answer = 'dismiss'
    n = result.dialogs.length
    await leave()
    seen.menu = { dialogs: dialogsSince(n), kept: here() === pg.path && (await pg.value(page)) === changed }
    if (pg.reload) {
      n = result.dialogs.length
      await page.click('main button:has-text("Reload")')
      await page.waitForTimeout(300)
      seen.reloadButton = { dialogs: dialogsSince(n), kept: (await pg.value(page)) === changed }
    }
    answer = 'accept'
    n = result.dialogs.length
    await leave()
    seen.agreed = { dialogs: dialogsSince(n), left: here() === ELSEWHERE }
  }

  // --- A session ended during an edit: the draft is offered back ----------
  const DRAFTS = [
    { pg: PAGES[2], secret: async () => page.fill('#mqtt-password', 'typed-secret') },
    { pg: PAGES[0] },
  ]
  for (const { pg, secret } of DRAFTS) {
    const draft = {}
    result.drafts[pg.name] = draft
    await open(pg)
    draft.before = await pg.value(page)
    await pg.change(page)
    if (secret) await secret()
    const changed = await pg.value(page)
    // Ended behind the page's back: the next save is refused.
    provoking = true
    const token = await page.evaluate(() => localStorage.getItem('hallorn.token'))
    await page.evaluate(async (t) => fetch('/api/logout', { method: 'POST', headers: { Authorization: t } }), token)
    await page.click('main button.primary')
    await page.waitForURL(/\/login\?.*expired=1/, deadline(10000))
    await page.waitForSelector('.notice-info', deadline(5000))
    draft.loginNote = await page.textContent('.notice-info')
    draft.stored = await page.evaluate(() => Object.entries(sessionStorage).filter(([k]) => k.startsWith('hallorn.draft')))
    await logIn()
    await page.waitForURL((u) => u.pathname === pg.path, deadline(10000))
    provoking = false
    await page.waitForSelector('.draft-offer', deadline(10000))
    draft.offer = await page.textContent('.draft-offer')
    draft.offered = await pg.value(page)
    await axe(`${pg.name} draft offered`)
    if (shots) await page.screenshot({ path: `${shots}/${pg.name}-draft-offer-desktop.png`, fullPage: true })
    await page.click('.draft-offer button:has-text("Restore")')
    draft.restored = (await pg.value(page)) === changed
    if (secret) draft.password = await page.inputValue('#mqtt-password')
    draft.storedAfter = await page.evaluate(() => Object.keys(sessionStorage).filter((k) => k.startsWith('hallorn.draft')))
    // Saved, the page is left without a question.
    await page.click('main button.primary')
    await page.waitForSelector('main .notice-ok', deadline(10000))
    draft.saved = (await page.textContent('main .notice-ok')).trim()
    const n = result.dialogs.length
    await leave()
    draft.afterSave = { dialogs: dialogsSince(n), left: here() === ELSEWHERE }
  }
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e)
} finally {
  await browser.close()
}
console.log(JSON.stringify(result))
