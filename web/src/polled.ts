// A status route read when a page opens and every few seconds while the
// tab is in view, until the page goes; the page may read it again at once.
import { onMounted, onUnmounted, ref, type Ref } from 'vue'
import { getData } from './api'

export function usePolled<T>(path: string, initial: T, everyMs = 5000): { value: Ref<T>; refresh: () => Promise<void> } {
  const value = ref(initial) as Ref<T>
  async function refresh() {
    try {
      value.value = await getData<T>(path)
    } catch {
      // the page's own load says what is wrong
    }
  }
  let timer: number | undefined
  onMounted(() => {
    void refresh()
    timer = window.setInterval(() => {
      if (!document.hidden) void refresh()
    }, everyMs)
  })
  onUnmounted(() => window.clearInterval(timer))
  return { value, refresh }
}
