import { ApiError } from './api'

type T = (key: string, named?: Record<string, unknown>) => string

/** What to tell the user about a failed call, in their language. */
export function errorText(t: T, e: unknown): string {
  if (e instanceof ApiError) {
    if (e.httpStatus === 401) return t('e.session')
    if (e.httpStatus === 403) return t('e.forbidden')
    if (e.message === 'illegal') return t('e.duplicateAccount')
    if (e.message === 'empty') return t('e.rejected')
    if (e.message === 'network') return t('e.network')
    if (e.message === 'unsupported') return t('e.unsupported')
    if (e.httpStatus === 503 || e.httpStatus === 429) return t('e.busy')
    return t('e.device', { message: e.message })
  }
  if (e instanceof TypeError) return t('e.network')
  return t('e.device', { message: String(e) })
}
