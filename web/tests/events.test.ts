// The event stream's reader: the text/event-stream format cut anywhere, and
// the event types the pages offer against the API description.
import { describe, expect, it } from 'vitest'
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
