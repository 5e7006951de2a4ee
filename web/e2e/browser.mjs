// Drives the front end in headless Chromium against a running hallorn:
// logs in, visits every screen of the menu (no console error, no serious
// accessibility violation), saves one form, changes the language, streams
// a ping and returns to the login page on a 401. The access pages: an
// administrator adds a user, makes and revokes an API key, reads the
// certificate and the audit log and downloads the capture with a ticket; a
// viewer sees a reduced menu and read-only forms; log-out and a session
// ended behind the page's back both lead to the login page. Prints one JSON object
// with what it saw; the calling test checks the device's side.
//   node browser.mjs <base URL> <user> <password> [screenshot dir]
import { chromium } from 'playwright-core'
import { createRequire } from 'node:module'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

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
  // Refusals asked for through fetch: their console line may come after the
  // reply, so each is expected by its path, once.
  const expected = new Map()
  const expectRefusal = (path) => expected.set(path, (expected.get(path) ?? 0) + 1)
  page.on('console', (m) => {
    if (m.type() !== 'error') return
    const at = m.location()?.url ? new URL(m.location().url, base).pathname : ''
    if ((expected.get(at) ?? 0) > 0) {
      expected.set(at, expected.get(at) - 1)
      return
    }
    if (!provoking) result.consoleErrors.push({ url: page.url(), text: m.text() })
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

  // On a phone nothing may push the page wider than the screen.
  result.overflow = []
  const overflow = async (name) => {
    const wide = await page.evaluate(() => {
      const w = document.documentElement.clientWidth
      if (document.documentElement.scrollWidth <= w) return null
      const culprits = [...document.querySelectorAll('main *')]
        .filter((e) => e.getBoundingClientRect().right > w + 1 && !e.closest('.table-wrap'))
        .slice(0, 3)
        .map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().replace(/\s+/g, '.') : ''))
      return { width: document.documentElement.scrollWidth, culprits }
    })
    if (wide) result.overflow.push({ name, ...wide })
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
    if (shots) await page.screenshot({ path: `${shots}/${shotName(path)}-desktop.png`, fullPage: true })
    await page.setViewportSize(PHONE)
    await overflow(path)
    if (shots) await page.screenshot({ path: `${shots}/${shotName(path)}-phone.png`, fullPage: false })
    await page.setViewportSize(DESKTOP)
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

  // --- Access: what an administrator manages -------------------------------
  const token = await page.evaluate(() => localStorage.getItem('hallorn.token'))
  const api = (method, path, body, auth = token) =>
    page.evaluate(async ([method, path, body, auth]) => {
      const init = { method, headers: { Authorization: auth } }
      if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json'
        init.body = JSON.stringify(body)
      }
      const res = await fetch(path, init)
      let json = null
      try { json = await res.json() } catch { /* not JSON */ }
      return { status: res.status, body: json }
    }, [method, path, body, auth])
  const who = () => page.evaluate(() => document.querySelector('.who')?.textContent?.trim() ?? '')
  const menu = () => page.$$eval('#nav a', (as) => as.map((a) => a.getAttribute('href')))
  const logIn = async (name, pw) => {
    await page.goto(base + '/login')
    await page.fill('#login-user', name)
    await page.fill('#login-password', pw)
    await page.click('button[type=submit]')
    await page.waitForSelector('#nav a', deadline(10000))
  }
  const shoot = async (name) => {
    await page.evaluate(() => window.scrollTo(0, 0))
    if (shots) await page.screenshot({ path: `${shots}/${name}-desktop.png`, fullPage: true })
    await page.setViewportSize(PHONE)
    await overflow(name)
    if (shots) await page.screenshot({ path: `${shots}/${name}-phone.png`, fullPage: true })
    await page.setViewportSize(DESKTOP)
  }
  result.steps.adminWho = await who()

  // A user added on the users page, a refusal shown at its field.
  await page.goto(base + '/access/users')
  await page.waitForSelector('table.users tbody tr', deadline(10000))
  await page.fill('#user-name', 'bad name')
  await page.fill('#user-password', 'secret1')
  await page.click('form.card button[type=submit]')
  await page.waitForSelector('#user-name-err', deadline(5000))
  result.steps.userNameRefused = await page.textContent('#user-name-err')
  await page.fill('#user-name', 'oper1')
  await page.selectOption('#user-role', 'operator')
  await page.click('form.card button[type=submit]')
  await page.waitForSelector('.notice-ok', deadline(10000))
  result.steps.userAdded = await page.textContent('.notice-ok')
  result.steps.userRows = await page.$$eval('table.users tbody th', (ths) => ths.map((t) => t.textContent.trim()))
  result.steps.usersListed = await api('GET', '/api/get-users')

  // A key made on the keys page is shown once, works, and is revoked.
  await page.goto(base + '/access/api-keys')
  await page.waitForSelector('#key-name', deadline(10000))
  await page.waitForFunction(() => !document.querySelector('.loading'), null, deadline(10000))
  await page.fill('#key-name', 'ci-script')
  await page.selectOption('#key-role', 'viewer')
  await page.click('form.card button[type=submit]')
  await page.waitForSelector('#key-made', deadline(10000))
  const key = await page.inputValue('#key-made')
  result.steps.keyShape = /^hk_[A-Za-z0-9_-]{43}$/.test(key)
  result.steps.keyWorks = await api('GET', '/api/get-current-user', undefined, key)
  result.steps.keyRows = await page.$$eval('main table tbody th', (ths) => ths.map((t) => t.textContent.trim()))
  await shoot('access_api-keys-made')
  await page.click(`button[aria-label="Delete the key ci-script"]`)
  await page.waitForSelector('.notice-ok', deadline(10000))
  expectRefusal('/api/get-current-user')
  result.steps.keyRevoked = (await api('GET', '/api/get-current-user', undefined, key)).status

  // The served certificate: the built-in default identity.
  await page.goto(base + '/access/certificate')
  await page.waitForSelector('dl.cert-facts', deadline(10000))
  result.steps.certificate = await page.$eval('main', (m) => ({
    badge: m.querySelector('.badge')?.textContent?.trim(),
    facts: Object.fromEntries([...m.querySelectorAll('dl.cert-facts dt')].map((dt) => [dt.textContent.trim(), dt.nextElementSibling.textContent.trim()])),
  }))
  expectRefusal('/api/set-certificate')
  await page.fill('#cert-pem', '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n')
  await page.fill('#cert-key', 'not a key')
  await page.click('form.card button[type=submit]')
  await page.waitForSelector('form.card .notice-error', deadline(10000))
  result.steps.certRefused = await page.textContent('form.card .notice-error')

  // A signing request made on the page, signed by a test CA, installed
  // with the key the device kept, then the default identity again.
  await page.fill('#csr-cn', 'speaker.test')
  await page.fill('#csr-alt', 'speaker.test, 192.0.2.7')
  await page.click('button:has-text("Make the request")')
  await page.waitForSelector('#csr-out', deadline(15000))
  const csr = await page.inputValue('#csr-out')
  await shoot('access_certificate-csr')
  const [csrFile] = await Promise.all([page.waitForEvent('download', deadline(10000)), page.click('button:has-text("Download the request")')])
  result.steps.csrFile = csrFile.suggestedFilename()
  await page.waitForSelector('.badge:has-text("A signing request waits")', deadline(10000))
  const dir = mkdtempSync(join(tmpdir(), 'ca-'))
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] })
  writeFileSync(join(dir, 'req.csr'), csr)
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key', '-out', 'ca.crt', '-subj', '/CN=Test CA', '-days', '2')
  ssl('x509', '-req', '-in', 'req.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'cert.pem', '-days', '1', '-copy_extensions', 'copy')
  await page.fill('#cert-pem', readFileSync(join(dir, 'cert.pem'), 'utf8') + readFileSync(join(dir, 'ca.crt'), 'utf8'))
  await page.fill('#cert-key', '')
  await page.click('button:has-text("Check and install")')
  await page.waitForSelector('section.page > .notice-ok, form .notice-error', deadline(10000))
  result.steps.certInstall = await page.textContent('section.page > .notice-ok, form .notice-error')
  await page.waitForFunction(() => /speaker\.test/.test(document.querySelector('dl.cert-facts')?.textContent ?? ''), null, deadline(10000))
  result.steps.certInstalled = await page.$eval('main', (m) => ({
    badge: m.querySelector('.badge')?.textContent?.trim(),
    facts: Object.fromEntries([...m.querySelectorAll('dl.cert-facts dt')].map((dt) => [dt.textContent.trim(), dt.nextElementSibling.textContent.trim()])),
  }))
  await shoot('access_certificate-installed')
  await page.click('button:has-text("Return to the default identity")')
  await page.waitForSelector('.badge:has-text("Built-in default identity")', deadline(10000))
  result.steps.certReset = await page.textContent('section.page > .notice-ok')

  // The packet capture leaves through a one-time ticket.
  await page.goto(base + '/diagnostics/capture')
  await page.waitForSelector('.badge', deadline(10000))
  const [dl] = await Promise.all([page.waitForEvent('download', deadline(15000)), page.click('button:has-text("Stop and download")')])
  result.steps.captureUrl = dl.url().replace(/ticket=[^&]+/, 'ticket=…')
  await dl.cancel()

  // The audit log shows what just happened.
  await page.goto(base + '/access/audit')
  await page.waitForSelector('table.audit tbody tr, main .notice-error', deadline(10000))
  result.steps.audit = await page.$$eval('table.audit tbody tr', (trs) => trs.slice(0, 40).map((tr) => [...tr.cells].map((c) => c.textContent.trim())))
  result.steps.auditError = (await page.$$eval('main .notice-error', (ns) => ns.map((n) => n.textContent))).join('')

  // Log-out ends the session on the device, not only in the page.
  await page.click('.logout')
  await page.waitForURL(/\/login$/, deadline(10000))
  result.steps.logoutMessage = (await page.$$eval('.notice-error', (ns) => ns.map((n) => n.textContent))).join('')
  expectRefusal('/api/get-current-user')
  result.steps.tokenAfterLogout = (await api('GET', '/api/get-current-user', undefined, token)).status

  // --- A viewer: settings shown, nothing to change or run -------------------
  await logIn(user, password)
  const adminToken = await page.evaluate(() => localStorage.getItem('hallorn.token'))
  result.steps.viewerCreated = (await api('POST', '/api/set-user', { name: 'view1', role: 'viewer', password: 'look-only' }, adminToken)).body
  await page.click('.logout')
  await page.waitForURL(/\/login$/, deadline(10000))
  await logIn('view1', 'look-only')
  result.steps.viewerWho = await who()
  result.steps.viewerMenu = await menu()
  // Every screen a viewer is offered loads without a refusal.
  result.viewerScreens = []
  for (const path of result.steps.viewerMenu) {
    await page.click(`#nav a[href="${path}"]`)
    await page.waitForURL((u) => u.pathname === path, deadline(10000))
    await page.waitForSelector('main h1', deadline(10000))
    await page.waitForFunction(() => !document.querySelector('.loading'), null, deadline(15000)).catch(() => {})
    const alerts = await page.$$eval('.notice-error', (ns) => ns.map((n) => n.textContent))
    if (alerts.length) result.viewerScreens.push({ path, alerts })
    await axe('viewer ' + path)
    if (shots && ['/network/time', '/schedule', '/volume/priority', '/audio', '/sip/account/1'].includes(path)) {
      await page.screenshot({ path: `${shots}/viewer_${shotName(path)}-desktop.png`, fullPage: true })
    }
  }
  await page.click('#nav a[href="/network/ssh"]')
  await page.waitForSelector('#ssh-sshd', deadline(10000))
  result.steps.viewerForm = await page.$eval('main', (m) => ({
    save: !!m.querySelector('button[type=submit]'),
    enabled: [...m.querySelectorAll('input, select, textarea')].filter((i) => !i.matches(':disabled')).map((i) => i.id),
    note: m.querySelector('.notice-info')?.textContent ?? '',
  }))
  await shoot('viewer_network_ssh')
  await page.click('#nav a[href="/sip/account/1"]')
  await page.waitForSelector('#sip-1-passwd', deadline(10000))
  result.steps.viewerSecret = await page.$eval('#sip-1-passwd', (i) => ({ value: i.value, placeholder: i.placeholder }))
  await page.click('#nav a[href="/audio"]')
  await page.waitForSelector('.slots', deadline(10000))
  result.steps.viewerAudioButtons = await page.$$eval('main button, main input[type=file]', (bs) => bs.map((b) => b.textContent.trim() || b.type))
  await page.click('#nav a[href="/volume"]')
  await page.waitForSelector('main form', deadline(10000))
  result.steps.viewerVolumeSave = !!(await page.$('main button[type=submit]'))
  // An address typed by hand is no way round the menu.
  await page.goto(base + '/access/users')
  await page.waitForURL((u) => u.pathname === '/', deadline(10000))
  result.steps.viewerTypedUsers = new URL(page.url()).pathname
  if (shots) {
    await page.setViewportSize(PHONE)
    await page.click('.menu-button')
    await page.waitForTimeout(400) // the drawer slides in
    await page.screenshot({ path: `${shots}/viewer_menu-phone.png` })
    await page.click('.menu-button')
    await page.setViewportSize(DESKTOP)
  }

  // A session that ends behind the page's back: the next request is refused
  // and the login page says why.
  const viewerToken = await page.evaluate(() => localStorage.getItem('hallorn.token'))
  result.steps.viewerLogout = (await api('POST', '/api/logout', undefined, viewerToken)).body
  expectRefusal('/api/get-network-info')
  // The dashboard's own polling may be refused too, just as well.
  provoking = true
  await page.click('#nav a[href="/network"]')
  await page.waitForURL(/\/login/, deadline(10000))
  await page.waitForSelector('.notice-error', deadline(5000))
  result.steps.endedUrl = page.url()
  result.steps.endedMessage = await page.textContent('.notice-error')
  result.steps.endedUser = await page.inputValue('#login-user')
  await shoot('login_session-ended')

  // --- An operator: the same settings read-only, commands allowed ----------
  await logIn('oper1', 'secret1')
  provoking = false
  result.steps.operatorMenu = await menu()
  await page.goto(base + '/diagnostics/self-test')
  await page.waitForSelector('main button', deadline(10000))
  result.steps.operatorTestButtons = await page.$$eval('main button:not(:disabled)', (bs) => bs.length)
  await page.goto(base + '/volume')
  await page.waitForSelector('main form', deadline(10000))
  result.steps.operatorVolumeSave = !!(await page.$('main button[type=submit]'))
  await page.goto(base + '/network/ssh')
  await page.waitForSelector('#ssh-sshd', deadline(10000))
  result.steps.operatorSshSave = !!(await page.$('main button[type=submit]'))
  // Made a viewer meanwhile: the next save is refused for the role, said so,
  // and the form turns read-only.
  await page.goto(base + '/volume')
  await page.waitForSelector('main button[type=submit]', deadline(10000))
  // The administrator, in another window, makes oper1 a viewer and removes view1.
  const adminContext = await browser.newContext({ viewport: DESKTOP, locale: 'en-US' })
  const admin = await adminContext.newPage()
  admin.on('dialog', (d) => d.accept())
  await admin.goto(base + '/login')
  await admin.fill('#login-user', user)
  await admin.fill('#login-password', password)
  await admin.click('button[type=submit]')
  await admin.waitForSelector('#nav a', deadline(10000))
  await admin.goto(base + '/access/users')
  await admin.click('button[aria-label="Change oper1"]')
  result.steps.editNameLocked = await admin.$eval('#user-name', (i) => i.readOnly && i.value)
  await admin.selectOption('#user-role', 'viewer')
  await admin.click('form.card button[type=submit]')
  await admin.waitForSelector('.notice-ok', deadline(10000))
  result.steps.demoted = await admin.textContent('.notice-ok')
  await admin.click('button[aria-label="Delete view1"]')
  await admin.waitForFunction(() => /view1 deleted/.test(document.querySelector('.notice-ok')?.textContent ?? ''), null, deadline(10000))
  result.steps.usersAfter = await admin.$$eval('table.users tbody tr', (trs) => trs.map((tr) => [...tr.children].slice(0, 2).map((c) => c.textContent.trim())))
  await admin.click('.logout')
  await admin.waitForURL(/\/login$/, deadline(10000))
  await adminContext.close()
  expectRefusal('/api/set-volume')
  await page.click('main button[type=submit]')
  await page.waitForSelector('main .notice-error', deadline(10000))
  result.steps.demotedMessage = await page.textContent('main .notice-error')
  await page.waitForFunction(() => !document.querySelector('main button[type=submit]'), null, deadline(10000))
  result.steps.demotedWho = await who()
  await page.click('.logout')
  await page.waitForURL(/\/login$/, deadline(10000))
  await logIn(user, password)

  // Language: the menu turns Chinese; the device keeps its own language.
  await page.goto(base + '/')
  await page.selectOption('#lang', 'zh')
  await page.waitForFunction(() => document.querySelector('main h1')?.textContent === '概览', null, deadline(5000))
  result.steps.chinese = await page.textContent('#nav')
  if (shots) await page.screenshot({ path: `${shots}/dashboard-zh-desktop.png`, fullPage: true })
  await page.waitForTimeout(300)

  // The access pages in Chinese.
  {
    for (const path of ['/access/users', '/access/api-keys', '/access/audit', '/access/certificate']) {
      await page.goto(base + path)
      await page.waitForSelector('main h1', deadline(10000))
      await page.waitForFunction(() => !document.querySelector('.loading'), null, deadline(10000)).catch(() => {})
      await shoot(shotName(path) + '-zh')
    }
  }

  // A token the device no longer accepts leads back to the login page.
  provoking = true
  await page.evaluate(() => localStorage.setItem('hallorn.token', 'x.y.z'))
  await page.goto(base + '/sip/codecs')
  await page.waitForURL(/\/login/, deadline(10000))
  result.steps.expired = page.url()
  // A refusal expected but never seen means the device did not refuse.
  result.refusalsUnseen = Object.fromEntries([...expected].filter(([, n]) => n > 0))
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e)
} finally {
  await browser.close()
}
console.log(JSON.stringify(result))
