// Declarative description of a settings screen: the generic form reads the
// record with one GET, edits it, checks every field and saves it whole.

export type FieldKind =
  | 'text'
  | 'password'
  | 'number'
  | 'range'
  | 'bool'
  | 'select'
  | 'ipv4'
  | 'multicast'
  | 'host'
  | 'url'
  | 'port'
  | 'date'
  | 'time'
  | 'color'

export interface Option {
  value: string | number
  label?: string // i18n key; the value itself is shown when absent
  text?: string // literal text, not translated
}

export interface Field {
  key: string // member name; "a.b" reaches into a member record
  label: string // i18n key
  kind: FieldKind
  min?: number
  max?: number
  step?: number
  maxLength?: number
  required?: boolean
  readonly?: boolean // shown, never edited (the device ignores it on save)
  options?: Option[]
  pattern?: RegExp
  help?: string // i18n key
  // Shown only when this returns true for the record being edited.
  when?: (rec: Record<string, unknown>) => boolean
  // How a number is kept in JSON: integers by default.
  float?: boolean
  // Shown (and saved) in place of a value the device does not have: empty,
  // not one of the options, or a number 0 outside the allowed range.
  default?: string | number | boolean
  unit?: string // i18n key of the unit, named in range messages
}

export interface TableSpec {
  key: string // member holding the array
  label: string
  columns: Field[]
  rowLabel?: (row: Record<string, unknown>, index: number) => string
  fixedRows: number
}

export interface Section {
  title?: string // i18n key
  when?: () => boolean // shown only on the models this returns true for
  fields?: Field[]
  table?: TableSpec
}

export interface FormSpec {
  title: string
  get: string
  set: string
  sections: Section[]
  note?: string // i18n key shown above the form
  afterSave?: string // i18n key shown after a successful save
  confirm?: string // i18n key: ask before saving
}
