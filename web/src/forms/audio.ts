import { bytesText } from '../format'

// The device keeps room beside each uploaded tone: a file is refused when
// its size plus 300 KiB exceeds the free space, and the space shown to the
// user keeps 600 KiB back.
export const AUDIO_MARGIN = 307200
export const AUDIO_SHOWN_RESERVE = 614400

export function audioFits(size: number, diskFree: number): boolean {
  return size + AUDIO_MARGIN <= diskFree
}

export function freeMiB(diskFree: number): string {
  return (Math.max(0, diskFree - AUDIO_SHOWN_RESERVE) / 1048576).toFixed(1)
}

/** The space an upload may still take, as shown to the user. */
export function freeText(diskFree: number): string {
  return bytesText(Math.max(0, diskFree - AUDIO_SHOWN_RESERVE))
}

/** The playing time of a WAV file in seconds, from its first bytes (the
 *  RIFF header, its format chunk and the head of its data chunk); null when
 *  they are no WAV header. */
export function wavSeconds(head: Uint8Array): number | null {
  const v = new DataView(head.buffer, head.byteOffset, head.byteLength)
  const tag = (at: number) => String.fromCharCode(...head.subarray(at, at + 4))
  if (head.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null
  let byteRate = 0
  for (let at = 12; at + 8 <= head.length; ) {
    const id = tag(at)
    const size = v.getUint32(at + 4, true)
    if (id === 'fmt ' && at + 20 <= head.length) byteRate = v.getUint32(at + 16, true)
    if (id === 'data') return byteRate > 0 ? size / byteRate : null
    at += 8 + size + (size % 2) // chunks are padded to an even length
  }
  return null
}
