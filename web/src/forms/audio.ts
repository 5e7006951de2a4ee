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
