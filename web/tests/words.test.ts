// The device's words in the page's language, and sizes and lengths for people.
import { beforeAll, describe, expect, it } from 'vitest'
import { i18n, loadLang, statusWord } from '../src/i18n'
import { durationText, bytesText } from '../src/format'

describe('device words', () => {
  beforeAll(() => loadLang('zh'))
  const cases: [string, string, string][] = [
    // value, English, Chinese
    ['idle', 'Idle', '空闲'],
    ['incoming', 'Incoming', '呼入'],
    ['missed', 'Missed', '未接'],
    ['remote hangup', 'Remote hang-up', '对方挂断'],
    ['Closed', 'Closed', '已结束'],
    ['Play IP Address', 'Announce the IP address', '播报 IP 地址'],
    ['VolumeControl', 'Volume control', '音量控制'],
    ['Volume:60', 'Volume: 60', '音量: 60'],
    ['1001 remote hangup', '1001 Remote hang-up', '1001 对方挂断'],
    ['static', 'Static', '静态'],
    ['no', 'No', '否'],
    ['192.168.1.5', '192.168.1.5', '192.168.1.5'],
    ['Busy Here', 'Busy Here', 'Busy Here'],
    ['', '', ''],
  ]
  it.each(cases)('%s', (value, en, zh) => {
    i18n.global.locale.value = 'en'
    expect(statusWord(value)).toBe(en)
    i18n.global.locale.value = 'zh'
    expect(statusWord(value)).toBe(zh)
    i18n.global.locale.value = 'en'
  })
  it('leaves no value out', () => {
    expect(statusWord(null)).toBe('')
    expect(statusWord(3)).toBe('3')
  })
})

describe('sizes and lengths', () => {
  it('writes sizes and lengths for people', () => {
    expect(bytesText(512)).toBe('512 B')
    expect(bytesText(1536 * 1024)).toBe('1.5 MB')
    expect(bytesText(3 * 1073741824)).toBe('3.00 GB')
    expect(durationText(7.4)).toBe('0:07')
    expect(durationText(3723)).toBe('1:02:03')
  })
})
