// The device's event stream (Server-Sent Events read through fetch, since
// the token goes in a header EventSource cannot set), one per tab and shared
// by every page that listens.
import { reactive, watch } from 'vue'
import { authHeaders, checkUnauthorized, getToken } from './api'
import { i18n } from './i18n'
import texts from './locales/integration'
import { app } from './state'

// The texts of the pages that use the stream come with it.
i18n.global.mergeLocaleMessage('en', texts.en)
i18n.global.mergeLocaleMessage('zh', texts.zh)

export interface DeviceEvent {
  id: number
  boot_id: string
  time: string
  type: string
  data: Record<string, unknown>
}

export interface SseMessage {
  id: string // the last event id in effect ("" before the first)
  event: string // "message" when the server named none
  data: string
}

/** Reads the text/event-stream format piece by piece: fields, comments,
 *  "retry:", and lines ended by CR, LF or CRLF split anywhere. */
export class SseParser {
  private buf = ''
  private afterCr = false
  private data: string[] = []
  private event = ''
  private idBuf = ''
  private lastId = ''

  constructor(
    private readonly onMessage: (m: SseMessage) => void,
    private readonly onRetry: (ms: number) => void = () => {},
  ) {}

  get id(): string {
    return this.lastId
  }

  push(chunk: string): void {
    let text = chunk
    // The LF of a CRLF whose CR ended the previous piece.
    if (this.afterCr && text.startsWith('\n')) text = text.slice(1)
    this.afterCr = false
    this.buf += text
    let start = 0
    for (let i = 0; i < this.buf.length; i++) {
      const c = this.buf[i]
      if (c !== '\n' && c !== '\r') continue
      this.line(this.buf.slice(start, i))
      if (c === '\r') {
        if (i === this.buf.length - 1) this.afterCr = true
        else if (this.buf[i + 1] === '\n') i++
      }
      start = i + 1
    }
    this.buf = this.buf.slice(start)
  }

  private line(l: string): void {
    if (l === '') return this.dispatch()
    if (l.startsWith(':')) return // a comment: the server's keep-alive
    const colon = l.indexOf(':')
    const field = colon < 0 ? l : l.slice(0, colon)
    let value = colon < 0 ? '' : l.slice(colon + 1)
    if (value.startsWith(' ')) value = value.slice(1)
    if (field === 'data') this.data.push(value)
    else if (field === 'event') this.event = value
    else if (field === 'id' && !value.includes('\0')) this.idBuf = value
    else if (field === 'retry' && /^\d+$/.test(value)) this.onRetry(Number(value))
  }

  private dispatch(): void {
    const data = this.data
    const event = this.event
    this.lastId = this.idBuf
    this.data = []
    this.event = ''
    if (data.length === 0) return
    this.onMessage({ id: this.lastId, event: event || 'message', data: data.join('\n') })
  }
}

export interface Listener {
  types?: string[] // none: every type
  onEvent?: (e: DeviceEvent) => void
  // Events were missed (the ring moved on, the service restarted, or the
  // tab read too slowly): state shown from events must be read again.
  onGap?: (marker: 'gap' | 'lost', data: Record<string, unknown>) => void
  // The stream is open again after it was down.
  onOpen?: () => void
}

export type StreamState = 'stopped' | 'connecting' | 'open' | 'down'

/** What the pages show about the stream. */
export const stream = reactive({ state: 'stopped' as StreamState, retryIn: 0 })

const MIN_DELAY = 1000
const MAX_DELAY = 30000
const SILENCE = 40000 // the service says something every 15 s
const LINGER = 5000 // a page change keeps the stream

const listeners = new Set<Listener>()
let lastId = ''
let wanted = '' // the ?types= the stream runs with ("" for all)
let running: AbortController | null = null
let generation = 0
let lingerTimer: number | undefined
let wake: (() => void) | null = null
let wasDown = false

function typesParam(): string {
  const all = new Set<string>()
  for (const l of listeners) {
    if (!l.types || l.types.length === 0) return ''
    l.types.forEach((t) => all.add(t))
  }
  return [...all].sort().join(',')
}

function deliver(m: SseMessage): void {
  if (m.event === 'gap' || m.event === 'lost') {
    let data: Record<string, unknown> = {}
    try {
      data = JSON.parse(m.data) as Record<string, unknown>
    } catch {
      // the marker alone says enough
    }
    for (const l of [...listeners]) l.onGap?.(m.event, data)
    return
  }
  let e: DeviceEvent
  try {
    e = JSON.parse(m.data) as DeviceEvent
  } catch {
    return
  }
  if (!e || typeof e !== 'object' || typeof e.type !== 'string') return
  if (!e.data || typeof e.data !== 'object') e.data = {}
  for (const l of [...listeners]) {
    if (!l.types || l.types.length === 0 || l.types.includes(e.type)) l.onEvent?.(e)
  }
}

function sleep(ms: number, gen: number): Promise<void> {
  return new Promise((resolve) => {
    const end = Date.now() + ms
    const tick = () => {
      stream.retryIn = Math.max(0, Math.ceil((end - Date.now()) / 1000))
    }
    tick()
    const counter = window.setInterval(tick, 1000)
    const timer = window.setTimeout(done, ms)
    function done() {
      window.clearTimeout(timer)
      window.clearInterval(counter)
      wake = null
      stream.retryIn = 0
      resolve()
    }
    wake = done
    if (gen !== generation) done()
  })
}

async function run(gen: number): Promise<void> {
  let delay = MIN_DELAY
  let base = MIN_DELAY
  while (gen === generation) {
    if (!getToken()) return stopStream()
    const ctrl = new AbortController()
    running = ctrl
    stream.state = 'connecting'
    let wait = delay
    let heard = false
    try {
      const headers: Record<string, string> = { ...authHeaders(), Accept: 'text/event-stream' }
      if (lastId) headers['Last-Event-ID'] = lastId
      const url = '/api/get-events' + (wanted ? '?types=' + encodeURIComponent(wanted) : '')
      const res = await fetch(url, { headers, signal: ctrl.signal, cache: 'no-store' })
      if (res.status === 401) {
        checkUnauthorized(401)
        return stopStream()
      }
      const type = res.headers.get('Content-Type') ?? ''
      if (!res.ok || !res.body || !type.startsWith('text/event-stream')) {
        checkUnauthorized(res.status)
        const after = Number(res.headers.get('Retry-After'))
        if (after > 0) wait = Math.max(wait, after * 1000)
        void res.body?.cancel()
      } else {
        stream.state = 'open'
        if (wasDown) {
          wasDown = false
          for (const l of [...listeners]) l.onOpen?.()
        }
        const parser = new SseParser(
          (m) => {
            heard = true
            lastId = m.id || lastId
            deliver(m)
          },
          (ms) => (base = Math.min(Math.max(ms, MIN_DELAY), MAX_DELAY)),
        )
        const reader = res.body.getReader()
        const decoder = new TextDecoder()
        // A stream that says nothing for long is dead without knowing it.
        let silent = window.setTimeout(() => ctrl.abort(), SILENCE)
        try {
          for (;;) {
            const { value, done } = await reader.read()
            if (done) break
            window.clearTimeout(silent)
            silent = window.setTimeout(() => ctrl.abort(), SILENCE)
            parser.push(decoder.decode(value, { stream: true }))
          }
        } finally {
          window.clearTimeout(silent)
        }
      }
    } catch {
      // a network error, or aborted: below
    }
    if (running === ctrl) running = null
    if (gen !== generation) return
    wasDown = true
    stream.state = 'down'
    // A stream that carried events was fine: start the back-off anew.
    delay = heard ? base : Math.min(Math.max(delay * 2, base), MAX_DELAY)
    await sleep(heard ? base : wait, gen)
  }
}

function restart(): void {
  generation++
  running?.abort()
  running = null
  wake?.()
  if (listeners.size === 0 || !getToken()) {
    stream.state = 'stopped'
    return
  }
  wanted = typesParam()
  void run(generation)
}

function stopStream(): void {
  generation++
  running?.abort()
  running = null
  wake?.()
  stream.state = 'stopped'
  wasDown = false
}

/** Listens until the returned function is called. */
export function listen(l: Listener): () => void {
  window.clearTimeout(lingerTimer)
  listeners.add(l)
  if (stream.state === 'stopped' || typesParam() !== wanted) restart()
  return () => {
    if (!listeners.delete(l)) return
    if (listeners.size === 0) {
      lingerTimer = window.setTimeout(stopStream, LINGER)
    } else if (typesParam() !== wanted) {
      restart()
    }
  }
}

/** Changes what a listener wants; the stream resumes after the last event
 *  it had, with the new types. */
export function retune(l: Listener, types: string[] | undefined): void {
  l.types = types
  if (listeners.has(l) && typesParam() !== wanted) restart()
}

// Log-out (or a refused token) ends the stream; the next login starts anew.
watch(
  () => app.loggedIn,
  (v) => {
    if (!v) {
      stopStream()
      lastId = ''
    }
  },
)

/** The event types the service sends (its API description's
 *  x-event-types), in the order the pages offer them. */
export const EVENT_TYPES = [
  'call', 'registration', 'broadcast_channel', 'broadcast_command', 'volume', 'command', 'screen_text',
  'settings_saved', 'self_test', 'upgrade', 'reboot', 'reset', 'login_failed', 'login_throttled', 'test',
  'announcement_started', 'announcement_finished', 'announcement_failed',
]
