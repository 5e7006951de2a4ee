import { createI18n } from 'vue-i18n'
import en from './locales/en'
import zh from './locales/zh'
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

export const i18n = createI18n({
  legacy: false,
  locale: initial(),
  fallbackLocale: 'en',
  messages: { en, zh },
})

const t = (key: string) => i18n.global.t(key)

/** The tab's title for a screen (its title key; none for the login page),
 *  in the page's language. */
export function pageTitle(titleKey?: string): string {
  const title = titleKey ? t(titleKey) : t('login.title')
  return app.model ? `${title} – ${app.model}` : title
}

function show(lang: Lang): void {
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
  show(lang)
}

/** The device's own language, as read after the login: shown only in a
 *  browser that has not chosen one, and remembered as the default for the
 *  next visit's login page. */
export function adoptDeviceLang(stored: string): void {
  const lang = langOf(stored)
  writeLang(DEVICE_LANG_KEY, lang)
  if (chosenLang() === null) show(lang)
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
