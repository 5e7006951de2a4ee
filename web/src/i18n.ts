import { createI18n } from 'vue-i18n'
import en from './locales/en'
import { SCREENS } from './nav'
import { app } from './state'

// The page's language is this browser's own choice. The device's language
// (which also decides its spoken prompts) is only the default for a browser
// that has not chosen, and is changed on its settings page, never by the
// page's language switch.

export type Lang = 'en' | 'zh'
const LANG_KEY = 'hallorn.lang' // this browser's choice
const DEVICE_LANG_KEY = 'hallorn.deviceLang' // the device's, as last seen

/** The device stores the language as text; anything Chinese-looking is zh. */
export function langOf(stored: string): Lang {
  return /^(zh|cn|chinese|中)/i.test(stored.trim()) ? 'zh' : 'en'
}

function readLang(key: string): Lang | null {
  try {
    const v = localStorage.getItem(key)
    return v === 'en' || v === 'zh' ? v : null
  } catch {
    return null // no storage
  }
}
function writeLang(key: string, lang: Lang): void {
  try {
    localStorage.setItem(key, lang)
  } catch {
    // no storage: the choice lasts as long as the page
  }
}

/** This browser's own choice, if it made one. */
export const chosenLang = (): Lang | null => readLang(LANG_KEY)

function initial(): Lang {
  return chosenLang() ?? readLang(DEVICE_LANG_KEY) ?? (typeof navigator !== 'undefined' && navigator.language?.startsWith('zh') ? 'zh' : 'en')
}

// English is the fallback and always there; Chinese texts load when first
// shown, so that the first load carries one language.
const LOADERS: Record<Lang, () => Promise<{ default: typeof en }>> = {
  en: () => Promise.resolve({ default: en }),
  zh: () => import('./locales/zh'),
}
const loaded = new Set<Lang>(['en'])
const start = initial()

export const i18n = createI18n({
  legacy: false,
  locale: start,
  fallbackLocale: 'en',
  messages: { en } as unknown as Record<Lang, typeof en>,
})

/** Makes a language's texts available; resolves once they are. */
export async function loadLang(lang: Lang): Promise<void> {
  if (loaded.has(lang)) return
  const m = await LOADERS[lang]()
  // Merged: texts that pages loaded with themselves stay.
  i18n.global.mergeLocaleMessage(lang, m.default)
  loaded.add(lang)
}

// A page that opens in a language still loading stays hidden until its
// texts are there, rather than showing English first; an unanswered load
// shows English after a while rather than nothing.
if (!loaded.has(start) && typeof document !== 'undefined') {
  const root = document.documentElement
  root.style.visibility = 'hidden'
  const reveal = () => {
    root.style.visibility = ''
  }
  const timer = setTimeout(reveal, 3000)
  void loadLang(start)
    .catch(() => {})
    .finally(() => {
      clearTimeout(timer)
      reveal()
    })
}

const t = (key: string) => i18n.global.t(key)

/** The tab's title for a screen (its title key; none for the login page),
 *  in the page's language. */
export function pageTitle(titleKey?: string): string {
  const title = titleKey ? t(titleKey) : t('login.title')
  return app.model ? `${title} – ${app.model}` : title
}

let wanted: Lang = start

async function show(lang: Lang): Promise<void> {
  wanted = lang
  try {
    await loadLang(lang)
  } catch {
    return // the texts did not load: the page stays in its language
  }
  if (wanted !== lang) return // another language was picked meanwhile
  i18n.global.locale.value = lang
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en'
  // The tab follows at once; pages that are no screen of the menu keep
  // the title their own view gives.
  const path = location.pathname
  const screen = SCREENS.find((s) => s.path === path)
  if (screen || path === '/login') document.title = pageTitle(screen?.title)
}

/** The language picked with a language switch: kept in this browser only.
 *  Picking the language already shown keeps whatever default it came from. */
export function applyLang(lang: Lang): void {
  if (lang !== i18n.global.locale.value || chosenLang() !== null) writeLang(LANG_KEY, lang)
  void show(lang)
}

/** The device's own language, as read after the login: shown only in a
 *  browser that has not chosen one, and remembered as the default for the
 *  next visit's login page. */
export function adoptDeviceLang(stored: string): void {
  const lang = langOf(stored)
  writeLang(DEVICE_LANG_KEY, lang)
  if (chosenLang() === null) void show(lang)
}

// Words the device reports (states, call results, operation-log entries)
// are shown in the page's language; a word with no text stays as it came.
const wordKey = (s: string) => 'w.' + s.trim().toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '')

function knownWord(s: string): string | null {
  const key = wordKey(s)
  return key !== 'w.' && i18n.global.te(key, 'en') ? t(key) : null
}

/** One value the device reports, in the page's language: "idle", "remote
 *  hangup", "Closed", "Volume:60" (a known label and its value), "1001 remote
 *  hangup" (a number or name and a known phrase). Anything else unchanged. */
export function statusWord(value: unknown): string {
  const text = value === null || value === undefined ? '' : String(value)
  const whole = knownWord(text)
  if (whole !== null) return whole
  const labelled = /^([A-Za-z][A-Za-z ]*):\s*(.*)$/.exec(text)
  if (labelled) {
    const label = knownWord(labelled[1])
    if (label !== null) return `${label}: ${labelled[2]}`
  }
  const tail = /^(\S+)\s+(.+)$/.exec(text)
  if (tail) {
    const phrase = knownWord(tail[2])
    if (phrase !== null) return `${tail[1]} ${phrase}`
  }
  return text
}
