// The device's words in the page's language, and the facts a WAV header gives.
import { beforeAll, describe, expect, it } from 'vitest'
import { i18n, loadLang, statusWord } from '../src/i18n'
import { durationText, bytesText } from '../src/format'
import { wavSeconds } from '../src/forms/audio'

function wav(byteRate: number, dataBytes: number, extra?: [string, number]): Uint8Array {
  const chunks: number[] = []
  const put = (s: string) => chunks.push(...[...s].map((c) => c.charCodeAt(0)))
  const u32 = (n: number) => chunks.push(n & 255, (n >> 8) & 255, (n >> 16) & 255, (n >>> 24) & 255)
  put('RIFF'); u32(0); put('WAVE')
  put('fmt '); u32(16); chunks.push(1, 0, 1, 0); u32(byteRate / 2); u32(byteRate); chunks.push(2, 0, 16, 0)
  if (extra) { put(extra[0]); u32(extra[1]); for (let i = 0; i < extra[1] + (extra[1] % 2); i++) chunks.push(0) }
  put('data'); u32(dataBytes)
  return new Uint8Array(chunks)
}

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

describe('WAV facts', () => {
  it('reads the length from the header', () => {
    expect(wavSeconds(wav(16000, 48000))).toBe(3)
    // a chunk between the format and the data is stepped over
    expect(wavSeconds(wav(88200, 441000, ['LIST', 25]))).toBe(5)
  })
  it('refuses what is no WAV header', () => {
    expect(wavSeconds(new TextEncoder().encode('{"status":null}'))).toBeNull()
    expect(wavSeconds(wav(16000, 48000).subarray(0, 30))).toBeNull()
  })
  it('writes sizes and lengths for people', () => {
    expect(bytesText(512)).toBe('512 B')
    expect(bytesText(1536 * 1024)).toBe('1.5 MB')
    expect(bytesText(3 * 1073741824)).toBe('3.00 GB')
    expect(durationText(7.4)).toBe('0:07')
    expect(durationText(3723)).toBe('1:02:03')
  })
})
