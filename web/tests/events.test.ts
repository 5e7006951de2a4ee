// The event stream's reader: the text/event-stream format cut anywhere, and
// the event types the pages offer against the API description.
import { describe, expect, it, vi } from 'vitest'
import { readFileSync } from 'node:fs'
import { EVENT_TYPES, SseParser, type SseMessage } from '../src/events'

function parse(chunks: string[]) {
  const got: SseMessage[] = []
  const retries: number[] = []
  const p = new SseParser((m) => got.push(m), (ms) => retries.push(ms))
  chunks.forEach((c) => p.push(c))
  return { got, retries, id: p.id }
}

const STREAM = 'retry: 3000\n\n: keep-alive\n\nid: ab-1\nevent: call\ndata: {"type":"CALL_INCOMING"}\n\n' +
  'id: ab-2\nevent: gap\ndata: {"after":0}\n\ndata: line one\ndata: line two\n\n'

describe('event stream reader', () => {
  it('reads fields, comments and retry, whatever the cuts', () => {
    const whole = parse([STREAM])
    expect(whole.got).toEqual([
      { id: 'ab-1', event: 'call', data: '{"type":"CALL_INCOMING"}' },
      { id: 'ab-2', event: 'gap', data: '{"after":0}' },
      { id: 'ab-2', event: 'message', data: 'line one\nline two' },
    ])
    expect(whole.retries).toEqual([3000])
    // One character at a time, and with CRLF line ends split between pieces.
    expect(parse([...STREAM]).got).toEqual(whole.got)
    const crlf = STREAM.replace(/\n/g, '\r\n')
    expect(parse([...crlf]).got).toEqual(whole.got)
    expect(parse([crlf.replace(/\r\n/g, '\r')]).got).toEqual(whole.got)
  })

  it('keeps the last id for the resume and drops an event cut short', () => {
    const r = parse(['id: ab-7\n\n', 'id: ab-8\nevent: call\ndata: {"x"'])
    expect(r.got).toEqual([])
    expect(r.id).toBe('ab-7')
    expect(parse(['data:no-space\nid\n\n']).got).toEqual([{ id: '', event: 'message', data: 'no-space' }])
  })

  it('offers every event type the service describes', () => {
    const doc = JSON.parse(readFileSync(new URL('../public/openapi.json', import.meta.url), 'utf8')) as { 'x-event-types': Record<string, unknown> }
    expect([...EVENT_TYPES].sort()).toEqual(Object.keys(doc['x-event-types']).sort())
  })
})

describe('integration texts', () => {
  type Tree = { [k: string]: string | Tree }
  const keys = (tree: Tree, prefix = ''): string[] =>
    Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : keys(v, `${prefix}${k}.`)))
  it('has every key in both languages, and a name for every event type', async () => {
    const texts = (await import('../src/locales/integration')).default
    expect(keys(texts.zh as Tree).sort()).toEqual(keys(texts.en as Tree).sort())
    for (const type of EVENT_TYPES) expect(keys(texts.en as Tree)).toContain(`ev.type.${type}`)
  })
})

describe('shared event stream', () => {
  const store = new Map<string, string>([['hallorn.token', 'tok']])
  vi.stubGlobal('window', globalThis)
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
    removeItem: (k: string) => void store.delete(k),
  })
  const sse = (text: string, end: boolean) =>
    new Response(
      new ReadableStream({
        start(c) {
          c.enqueue(new TextEncoder().encode(text))
          if (end) c.close()
        },
      }),
      { status: 200, headers: { 'Content-Type': 'text/event-stream' } },
    )
  const event = (id: number, type: string) => `id: b-${id}\nevent: ${type}\ndata: ${JSON.stringify({ id, boot_id: 'b', time: '', type, data: {} })}\n\n`

  it('resumes after the last id, reports a gap, and stops on a refused token', async () => {
    const { listen, stream } = await import('../src/events')
    const { setUnauthorizedHandler } = await import('../src/api')
    const asked: { url: string; headers: Record<string, string> }[] = []
    const replies = [
      () => sse(': hi\n\n' + event(1, 'call') + event(2, 'test'), true),
      () => sse('event: gap\ndata: {"after":2,"boot_id":"c"}\n\n', true),
      () => new Response('{"status":401}', { status: 401 }),
    ]
    vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit) => {
      asked.push({ url, headers: init.headers as Record<string, string> })
      return replies[asked.length - 1]()
    }))
    let refused = 0
    setUnauthorizedHandler(() => refused++)
    const got: string[] = []
    const gaps: string[] = []
    let opened = 0
    const stop = listen({ types: ['test', 'call'], onEvent: (e) => got.push(e.type), onGap: (m) => gaps.push(m), onOpen: () => opened++ })
    await vi.waitFor(() => expect(refused).toBe(1), { timeout: 8000, interval: 50 })
    stop()
    expect(got).toEqual(['call', 'test'])
    expect(gaps).toEqual(['gap'])
    expect(opened).toBe(1) // the second connection, after the first was down
    expect(asked[0].url).toBe('/api/get-events?types=call%2Ctest')
    expect(asked[0].headers).toMatchObject({ Authorization: 'tok', Accept: 'text/event-stream' })
    expect(asked[0].headers['Last-Event-ID']).toBeUndefined()
    expect(asked[1].headers['Last-Event-ID']).toBe('b-2')
    expect(stream.state).toBe('stopped')
    expect(store.has('hallorn.token')).toBe(false)
  }, 10000)
})
