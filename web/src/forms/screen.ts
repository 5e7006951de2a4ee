import type { Field } from './types'
import { validateField } from './validate'

export interface ScreenItem { id: number; name: string; content: string; bgColor: string; isFlash: boolean; duration: number; action: string; priority: number }

// The screen shows at most 64 characters; a duration of 0 keeps the text
// until it is cancelled; a smaller priority number wins.
export const SCREEN_ITEM_FIELDS: Field[] = [
  { key: 'id', label: 'f.presetId', kind: 'number', min: 0, max: 999, required: true },
  { key: 'name', label: 'f.name', kind: 'text', maxLength: 32 },
  { key: 'content', label: 'f.content', kind: 'text', maxLength: 64, required: true, help: 'h.content' },
  { key: 'bgColor', label: 'f.bgColor', kind: 'color', required: true, help: 'h.color' },
  { key: 'isFlash', label: 'f.isFlash', kind: 'bool' },
  { key: 'duration', label: 'f.showSeconds', kind: 'number', min: 0, max: 86400, help: 'h.zeroUntilCancel' },
  { key: 'priority', label: 'f.displayPriority', kind: 'number', min: -1, max: 5, help: 'h.displayPriority' },
]

export function screenItemErrors(item: ScreenItem, prefix: string, fields: Field[] = SCREEN_ITEM_FIELDS): Record<string, string | null> {
  const errs: Record<string, string | null> = {}
  for (const f of fields) {
    const e = validateField(f, (item as unknown as Record<string, unknown>)[f.key])
    if (e) errs[prefix + f.key] = e
  }
  return errs
}
