import { createI18n } from 'vue-i18n'
import en from './locales/en'
import zh from './locales/zh'

export type Lang = 'en' | 'zh'
const LANG_KEY = 'hallorn.lang'

/** The device stores the language as text; anything Chinese-looking is zh. */
export function langOf(stored: string): Lang {
  return /^(zh|cn|chinese|中)/i.test(stored.trim()) ? 'zh' : 'en'
}

function initial(): Lang {
  try {
    const saved = localStorage.getItem(LANG_KEY)
    if (saved === 'en' || saved === 'zh') return saved
  } catch {
    // no storage
  }
  return typeof navigator !== 'undefined' && navigator.language?.startsWith('zh') ? 'zh' : 'en'
}

export const i18n = createI18n({
  legacy: false,
  locale: initial(),
  fallbackLocale: 'en',
  messages: { en, zh },
})

export function applyLang(lang: Lang): void {
  i18n.global.locale.value = lang
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en'
  try {
    localStorage.setItem(LANG_KEY, lang)
  } catch {
    // no storage
  }
}
