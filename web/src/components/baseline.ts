// What a page's own form held when loaded or last saved, so that a change
// tells from a value merely touched.
export interface Baseline {
  /** The values now are the stored ones (just loaded or saved). */
  settle(): void
  /** The values differ from the stored ones; false before they are loaded. */
  dirty(): boolean
}

export function useBaseline(current: () => unknown): Baseline {
  let base: string | null = null
  const now = () => {
    const v = current()
    return v === null || v === undefined ? null : JSON.stringify(v)
  }
  return {
    settle: () => {
      base = now()
    },
    dirty: () => {
      const n = now()
      return n !== null && n !== base
    },
  }
}
