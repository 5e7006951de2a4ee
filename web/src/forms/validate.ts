import type { Field } from './types'

// Value rules the device expects; each returns an i18n key of the problem
// or null. Kept free of Vue so they can be tested on their own.

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/
const HOST_LABEL = /^(?!-)[A-Za-z0-9-]{1,63}(?<!-)$/

export function isIpv4(v: string): boolean {
  return IPV4.test(v)
}

export function isMulticast(v: string): boolean {
  if (!isIpv4(v)) return false
  const first = Number(v.split('.')[0])
  return first >= 224 && first <= 239
}

export function isHost(v: string): boolean {
  if (isIpv4(v)) return true
  if (v.length > 253) return false
  const labels = v.replace(/\.$/, '').split('.')
  // A name made of digits and dots only is a mistyped address, not a name.
  if (labels.every((l) => /^\d+$/.test(l))) return false
  return labels.every((l) => HOST_LABEL.test(l))
}

export function isUrl(v: string): boolean {
  try {
    const u = new URL(v)
    return ['http:', 'https:', 'rtsp:', 'tftp:', 'ftp:'].includes(u.protocol) && u.host !== ''
  } catch {
    return false
  }
}

export function isColor(v: string): boolean {
  return /^#?[0-9A-Fa-f]{6}$/.test(v)
}

/** Code points, as the screen counts its 64 characters. */
export function charCount(v: string): number {
  return Array.from(v).length
}

export function validateField(field: Field, value: unknown): string | null {
  // Port 0 is how the device stores "no port" (an unused group, a default).
  const empty = value === '' || value === null || value === undefined || (field.kind === 'port' && value === 0)
  if (empty) return field.required ? 'v.required' : null
  switch (field.kind) {
    case 'number':
    case 'range':
    case 'port': {
      const n = typeof value === 'number' ? value : Number(value)
      if (!Number.isFinite(n)) return 'v.number'
      if (!field.float && !Number.isInteger(n)) return 'v.integer'
      const min = field.kind === 'port' ? (field.min ?? 1) : field.min
      const max = field.kind === 'port' ? (field.max ?? 65535) : field.max
      if (min !== undefined && n < min) return 'fm.range'
      if (max !== undefined && n > max) return 'fm.range'
      return null
    }
    case 'ipv4':
      return isIpv4(String(value)) ? null : 'v.ipv4'
    case 'multicast':
      return isMulticast(String(value)) ? null : 'v.multicast'
    case 'host':
      return isHost(String(value)) ? null : 'v.host'
    case 'url':
      return isUrl(String(value)) ? null : 'v.url'
    case 'color':
      return isColor(String(value)) ? null : 'v.color'
    case 'date':
      return /^\d{4}-\d{2}-\d{2}$/.test(String(value)) ? null : 'v.date'
    case 'time':
      return /^\d{1,2}:\d{2}$/.test(String(value)) ? null : 'v.time'
    case 'select':
      if (field.options && !field.options.some((o) => String(o.value) === String(value))) return 'v.option'
      return null
    default:
      break
  }
  if (typeof value === 'string') {
    if (field.maxLength !== undefined && charCount(value) > field.maxLength) return 'v.length'
    if (field.pattern && !field.pattern.test(value)) return 'v.pattern'
    // One line each: a line break would end the INI entry early.
    if (/[\r\n]/.test(value)) return 'v.oneLine'
  }
  return null
}

/** The allowed range of a number, for its message. */
export function rangeOf(field: Field): { min?: number; max?: number } {
  if (field.kind === 'port') return { min: field.min ?? 1, max: field.max ?? 65535 }
  return { min: field.min, max: field.max }
}

/** Whether the device holds no usable value where the field has a default:
 *  nothing, an option that is not offered, or a 0 the range does not allow
 *  (the device reads a missing number as 0). */
export function lacksValue(field: Field, value: unknown): boolean {
  if (field.default === undefined) return false
  if (value === undefined || value === null || value === '') return true
  if (field.kind === 'select') return !(field.options ?? []).some((o) => String(o.value) === String(value))
  if (['number', 'port', 'range'].includes(field.kind)) {
    const n = Number(value)
    const { min, max } = rangeOf(field)
    return !Number.isFinite(n) || (n === 0 && ((min !== undefined && min > 0) || (max !== undefined && max < 0)))
  }
  return false
}

/** Puts the defaults into the fields shown that lack a value; true when
 *  something changed. */
export function applyDefaults(fields: Field[], rec: Record<string, unknown>, shown: (f: Field) => boolean): boolean {
  let changed = false
  for (const f of fields) {
    if (!shown(f) || !lacksValue(f, getPath(rec, f.key))) continue
    setPath(rec, f.key, f.default)
    changed = true
  }
  return changed
}

/** Reads "a.b" paths of a record. */
export function getPath(rec: Record<string, unknown>, path: string): unknown {
  let cur: unknown = rec
  for (const part of path.split('.')) {
    if (cur === null || typeof cur !== 'object') return undefined
    cur = (cur as Record<string, unknown>)[part]
  }
  return cur
}

export function setPath(rec: Record<string, unknown>, path: string, value: unknown): void {
  const parts = path.split('.')
  let cur = rec
  for (const part of parts.slice(0, -1)) {
    if (cur[part] === null || typeof cur[part] !== 'object') cur[part] = {}
    cur = cur[part] as Record<string, unknown>
  }
  cur[parts[parts.length - 1]] = value
}

export function deletePath(rec: Record<string, unknown>, path: string): void {
  const parts = path.split('.')
  const last = parts.pop()!
  const parent = parts.length ? getPath(rec, parts.join('.')) : rec
  if (parent && typeof parent === 'object') delete (parent as Record<string, unknown>)[last]
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object'

/** Puts into `target` what `value` changed against `base`, member by
 *  member (arrays by position): a draft taken back over settings that
 *  changed on the device meanwhile keeps those other changes. */
export function applyChanges(target: Record<string, unknown>, base: unknown, value: Record<string, unknown>): void {
  const from = isObject(base) ? base : {}
  for (const [k, v] of Object.entries(value)) {
    if (isObject(v) && isObject(target[k])) applyChanges(target[k] as Record<string, unknown>, from[k], v)
    else if (JSON.stringify(v) !== JSON.stringify(from[k])) target[k] = v
  }
}
