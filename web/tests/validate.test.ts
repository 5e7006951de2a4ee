import { describe, expect, it } from 'vitest'
import { audioFits, freeMiB } from '../src/forms/audio'
import type { Field } from '../src/forms/types'
import { applyChanges, applyDefaults, charCount, getPath, isHost, isMulticast, lacksValue, setPath, validateField } from '../src/forms/validate'

const f = (kind: Field['kind'], extra: Partial<Field> = {}): Field => ({ key: 'x', label: 'x', kind, ...extra })

describe('field rules', () => {
  it.each([
    [f('ipv4'), '192.168.1.10', null],
    [f('ipv4'), '192.168.1.256', 'v.ipv4'],
    [f('ipv4'), '192.168.01.1', 'v.ipv4'],
    [f('ipv4'), '10.0.0', 'v.ipv4'],
    [f('multicast'), '239.1.1.1', null],
    [f('multicast'), '192.168.1.1', 'v.multicast'],
    [f('host'), 'sip.example.com', null],
    [f('host'), '10.1.2', 'v.host'],
    [f('host'), '-bad.example', 'v.host'],
    [f('url'), 'http://10.0.0.1/call?x=1', null],
    [f('url'), 'javascript:alert(1)', 'v.url'],
    [f('port'), 5060, null],
    [f('port'), 0, null],
    [f('port', { required: true }), 0, 'v.required'],
    [f('port'), -1, 'fm.range'],
    [f('port'), 70000, 'fm.range'],
    [f('number', { min: 5, max: 32 }), 4, 'fm.range'],
    [f('number', { min: 5, max: 32 }), 6.5, 'v.integer'],
    [f('range', { min: -87, max: -42 }), -60, null],
    [f('color'), '#0069B5', null],
    [f('color'), '0069B', 'v.color'],
    [f('select', { options: [{ value: 'udp' }, { value: 'tcp' }] }), 'sctp', 'v.option'],
    [f('text', { maxLength: 64 }), '字'.repeat(64), null],
    [f('text', { maxLength: 64 }), '字'.repeat(65), 'v.length'],
    [f('text'), 'two\nlines', 'v.oneLine'],
    [f('text', { pattern: /^(yes|no|\d{1,3})$/ }), '12', null],
    [f('text', { pattern: /^(yes|no|\d{1,3})$/ }), 'maybe', 'v.pattern'],
    [f('text', { required: true }), '', 'v.required'],
    [f('ipv4'), '', null],
  ])('%o accepts %o: %o', (field, value, want) => {
    expect(validateField(field, value)).toBe(want)
  })

  // A value the device does not have is replaced by the field's default;
  // one it has is shown as it is, even outside the range.
  it.each([
    [f('number', { min: 30, max: 86400, default: 3600 }), 0, true],
    [f('number', { min: 30, max: 86400, default: 3600 }), undefined, true],
    [f('number', { min: 30, max: 86400, default: 3600 }), 10, false],
    [f('number', { min: 0, max: 60, default: 5 }), 0, false],
    [f('number', { min: 30, max: 86400 }), 0, false],
    [f('select', { options: [{ value: 'udp' }, { value: 'tcp' }], default: 'udp' }), '', true],
    [f('select', { options: [{ value: 'udp' }, { value: 'tcp' }], default: 'udp' }), 'sctp', true],
    [f('select', { options: [{ value: 'udp' }, { value: 'tcp' }], default: 'udp' }), 'tcp', false],
  ])('%o lacks a value in %o: %o', (field, value, want) => {
    expect(lacksValue(field, value)).toBe(want)
  })

  it('puts defaults into shown fields only', () => {
    const fields = [f('number', { key: 'a', min: 30, max: 99, default: 60 }), f('select', { key: 'b.c', options: [{ value: 'x' }], default: 'x' })]
    const rec: Record<string, unknown> = { a: 0, b: { c: '' } }
    expect(applyDefaults(fields, rec, (fl) => fl.key === 'a')).toBe(true)
    expect(rec).toEqual({ a: 60, b: { c: '' } })
    expect(applyDefaults(fields, rec, (fl) => fl.key === 'a')).toBe(false)
  })

  it('takes back only what a draft changed', () => {
    const now: Record<string, unknown> = { a: 1, b: 'device', n: { x: 1, y: 2 }, rows: [{ p: 1 }, { p: 2 }] }
    applyChanges(now, { a: 1, b: 'old', n: { x: 1, y: 1 }, rows: [{ p: 1 }, { p: 0 }] }, { a: 5, b: 'old', n: { x: 1, y: 1 }, rows: [{ p: 9 }, { p: 0 }] })
    expect(now).toEqual({ a: 5, b: 'device', n: { x: 1, y: 2 }, rows: [{ p: 9 }, { p: 2 }] })
  })

  it('counts characters as code points', () => {
    expect(charCount('😀ab')).toBe(3)
  })

  it('tells multicast from unicast and host names from broken addresses', () => {
    expect(isMulticast('224.0.0.1')).toBe(true)
    expect(isMulticast('240.0.0.1')).toBe(false)
    expect(isHost('pbx')).toBe(true)
    expect(isHost('1.2.3.4.5')).toBe(false)
  })

  it('reads and writes member paths', () => {
    const rec: Record<string, unknown> = { masterVolume: { volume_out: 3 } }
    expect(getPath(rec, 'masterVolume.volume_out')).toBe(3)
    setPath(rec, 'appVolume.sip_volume', 50)
    expect(rec).toEqual({ masterVolume: { volume_out: 3 }, appVolume: { sip_volume: 50 } })
  })

  it('keeps the audio upload margin', () => {
    expect(audioFits(1000, 1000 + 307200)).toBe(true)
    expect(audioFits(1001, 1000 + 307200)).toBe(false)
    expect(freeMiB(614400 + 1048576 * 2.5)).toBe('2.5')
    expect(freeMiB(0)).toBe('0.0')
  })
})
