// The flow every page shares: its status line, the guard that keeps unsaved
// changes from being lost in silence, the drafts kept when a session ends,
// and moving focus to a field or a heading.
import { nextTick, onBeforeUnmount, onMounted, reactive, ref, type Ref } from 'vue'
import { useRoute } from 'vue-router'
import { i18n } from '../i18n'
import { app } from '../state'

const t = (key: string, named?: Record<string, unknown>) => (named ? i18n.global.t(key, named) : i18n.global.t(key))

// --- Status ------------------------------------------------------------------

export type StatusKind = 'ok' | 'error' | 'info'

/** The outcome of a page's last action, shown by StatusArea. */
export interface FormStatus {
  kind: StatusKind
  text: string
  ok(text: string): void
  error(text: string): void
  info(text: string): void
  clear(): void
}

export function useFormStatus(): FormStatus {
  const s: FormStatus = reactive({
    kind: 'info' as StatusKind,
    text: '',
    ok: (text: string) => set('ok', text),
    error: (text: string) => set('error', text),
    info: (text: string) => set('info', text),
    clear: () => set('info', ''),
  })
  function set(kind: StatusKind, text: string) {
    s.kind = kind
    s.text = text
  }
  return s
}

// --- Leaving with unsaved changes ---------------------------------------------

interface Entry {
  key: string // where its draft is kept: page path and part name
  dirty: () => boolean
  draft?: () => unknown
}

const entries = new Set<Entry>()
// Set once the user agreed to leave (log-out) or the session ended: the
// navigation that follows does not ask again.
let released = false

function onBeforeUnload(e: BeforeUnloadEvent) {
  if (!unsavedChanges()) return
  e.preventDefault()
  e.returnValue = '' // older browsers ask only when this is set
}

function register(e: Entry) {
  if (entries.size === 0) window.addEventListener('beforeunload', onBeforeUnload)
  entries.add(e)
}
function unregister(e: Entry) {
  entries.delete(e)
  if (entries.size === 0) window.removeEventListener('beforeunload', onBeforeUnload)
}

export function unsavedChanges(): boolean {
  return !released && [...entries].some((e) => e.dirty())
}

/** Asks before changes are thrown away; true when there are none or the
 *  user agrees. */
export function confirmDiscard(): boolean {
  return !unsavedChanges() || window.confirm(t('fm.unsaved'))
}

/** The next navigation leaves without asking (the user agreed already). */
export function releaseGuards(): void {
  released = true
}

/** A navigation ended: later ones ask again. */
export function navigationDone(): void {
  released = false
}

// --- Drafts kept over a login ----------------------------------------------------

const DRAFT = 'hallorn.draft'
const draftKey = (user: string, key: string) => `${DRAFT}:${user}:${key}`

/** What the login page tells after a session ended during an edit. */
export const sessionEnd = reactive({ kept: 0, lost: 0 })

/** The session ended: every changed page keeps its draft in this tab for
 *  the same user (passwords are left out by the page's draft function); a
 *  page that keeps none has lost its changes, and the login page says so. */
export function keepDrafts(user: string): void {
  let kept = 0
  let lost = 0
  for (const e of entries) {
    if (!e.dirty()) continue
    try {
      if (!e.draft || !user) throw new Error('no draft')
      sessionStorage.setItem(draftKey(user, e.key), JSON.stringify(e.draft()))
      kept++
    } catch {
      lost++
    }
  }
  // A second refusal (a poll) changes nothing: the first one counted.
  if (kept + lost > 0) Object.assign(sessionEnd, { kept, lost })
  released = true
}

function readDraft(key: string): unknown {
  try {
    const raw = sessionStorage.getItem(draftKey(app.user, key))
    return raw === null ? null : (JSON.parse(raw) as unknown)
  } catch {
    return null
  }
}

export interface LeaveGuard {
  /** A draft kept when the session ended, offered back; null when none. */
  draft: Ref<unknown>
  /** Forgets the offered draft (taken or refused). */
  dropDraft(): void
  /** Asks before the page's own Reload throws changes away. */
  confirmReload(): boolean
}

/**
 * Guards a page (or a part of one, named by `part`) with unsaved changes:
 * leaving through the menu, the browser's reload or close, and log-out ask
 * first. With `draft` (the page's values without any password), a session
 * that ends keeps the draft and the page offers it after the next login.
 */
export function useLeaveGuard(dirty: () => boolean, opts: { draft?: () => unknown; part?: string } = {}): LeaveGuard {
  const route = useRoute()
  const key = route.path + (opts.part ? '#' + opts.part : '')
  const entry: Entry = { key, dirty, draft: opts.draft }
  const draft = ref<unknown>(opts.draft ? readDraft(key) : null)
  onMounted(() => register(entry))
  onBeforeUnmount(() => unregister(entry))
  return {
    draft,
    dropDraft() {
      draft.value = null
      try {
        sessionStorage.removeItem(draftKey(app.user, key))
      } catch {
        // no storage: nothing was kept
      }
    },
    confirmReload: () => !dirty() || window.confirm(t('fm.unsaved')),
  }
}

// --- Focus ---------------------------------------------------------------------

/** Brings a field into view (clear of the sticky bars) and focuses it. */
export async function focusField(id: string): Promise<void> {
  await nextTick()
  const el = document.getElementById(id)
  if (!el) return
  el.focus({ preventScroll: true })
  el.scrollIntoView({ block: 'center' })
}

/** After a screen was chosen: focus moves to its heading, so that the next
 *  Tab reaches its first field. Screens draw their heading at once, or
 *  within a few frames when they load first. */
export function focusHeading(): void {
  let tries = 30
  const step = () => {
    const h = document.querySelector<HTMLElement>('main h1')
    if (!h) {
      if (--tries > 0) requestAnimationFrame(step)
      return
    }
    h.tabIndex = -1
    h.focus({ preventScroll: true })
  }
  void nextTick(step)
}

/** After the login: the next Tab reaches the skip link, as on a page just
 *  loaded, instead of whatever followed the login form's button. */
export function focusPageStart(): void {
  void nextTick(() => {
    const body = document.body
    body.tabIndex = -1
    body.focus({ preventScroll: true })
    body.removeAttribute('tabindex')
  })
}
