import { describe, expect, it } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import en from '../src/locales/en'
import zh from '../src/locales/zh'
import integration from '../src/locales/integration'
import { FORMS } from '../src/forms/screens'
import { GROUPS } from '../src/nav'

type Tree = { [k: string]: string | Tree }
function keys(tree: Tree, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : keys(v, `${prefix}${k}.`)))
}
const has = (tree: Tree, key: string) => keys(tree).includes(key)

describe('texts', () => {
  it('has every key in both languages', () => {
    expect(keys(zh as Tree).sort()).toEqual(keys(en as Tree).sort())
  })

  it('has a text for every label, option, title and help of the screens', () => {
    const wanted = new Set<string>()
    for (const g of GROUPS) {
      wanted.add(g.title)
      g.screens.forEach((s) => wanted.add(s.title))
    }
    for (const spec of Object.values(FORMS)) {
      ;[spec.title, spec.note, spec.afterSave, spec.confirm].forEach((k) => k && wanted.add(k))
      for (const s of spec.sections) {
        if (s.title) wanted.add(s.title)
        const fields = [...(s.fields ?? []), ...(s.table?.columns ?? [])]
        if (s.table) wanted.add(s.table.label)
        for (const f of fields) {
          wanted.add(f.label)
          if (f.help) wanted.add(f.help)
          f.options?.forEach((o) => o.label && wanted.add(o.label))
        }
      }
    }
    const missing = [...wanted].filter((k) => !has(en as Tree, k))
    expect(missing).toEqual([])
  })

  it('has a text for every literal key the views use', () => {
    const dir = join(__dirname, '../src')
    const files = [...readdirSync(join(dir, 'views')).map((f) => join(dir, 'views', f)), ...readdirSync(join(dir, 'components')).map((f) => join(dir, 'components', f)), join(dir, 'App.vue'), join(dir, 'errors.ts')]
    const used = new Set<string>()
    for (const f of files) {
      for (const m of readFileSync(f, 'utf8').matchAll(/\bt\('([a-zA-Z0-9_.]+)'/g)) used.add(m[1])
    }
    // Keys built at run time ("d.reg." + state) end in a dot and are left out.
    // The integration pages bring their own texts (merged when they load).
    const missing = [...used].filter((k) => !k.endsWith('.') && !has(en as Tree, k) && !has(integration.en as Tree, k))
    expect(missing).toEqual([])
  })
})
