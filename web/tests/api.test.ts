import { beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, call, getData, setForbiddenHandler, setToken, setUnauthorizedHandler, stream } from '../src/api'

const store = new Map<string, string>()
vi.stubGlobal('localStorage', {
  getItem: (k: string) => store.get(k) ?? null,
  setItem: (k: string, v: string) => void store.set(k, v),
  removeItem: (k: string) => void store.delete(k),
})

function reply(status: number, body: string) {
  return vi.fn(async (_path: string, _init?: RequestInit) => new Response(body, { status }))
}

describe('API client', () => {
  beforeEach(() => store.clear())

  it('sends the token as the whole Authorization value', async () => {
    setToken('aaa.bbb.ccc')
    const fetch = reply(200, '{"data":{"model":"X"},"status":"success"}\n')
    vi.stubGlobal('fetch', fetch)
    expect(await getData('/api/get-model-info')).toEqual({ model: 'X' })
    const headers = fetch.mock.calls[0][1]?.headers as Record<string, string>
    expect(headers.Authorization).toBe('aaa.bbb.ccc')
  })

  it('drops the token and calls the login hook on 401', async () => {
    setToken('old')
    const hook = vi.fn()
    setUnauthorizedHandler(hook)
    vi.stubGlobal('fetch', reply(401, '{"status":401}\n'))
    await expect(getData('/api/get-volume')).rejects.toBeInstanceOf(ApiError)
    expect(hook).toHaveBeenCalledOnce()
    expect(store.has('hallorn.token')).toBe(false)
  })

  it('keeps the token on 403 and asks for the role again', async () => {
    setToken('mine')
    const hook = vi.fn()
    setForbiddenHandler(hook)
    vi.stubGlobal('fetch', reply(403, '{"status":403}\n'))
    const e = await call('POST', '/api/set-ssh', {}).catch((x: unknown) => x)
    expect(e).toBeInstanceOf(ApiError)
    expect((e as ApiError).httpStatus).toBe(403)
    expect(hook).toHaveBeenCalledOnce()
    expect(store.get('hallorn.token')).toBe('mine')
  })

  it.each([
    ['{"status":"success"}', null],
    ['{"data":"illegal","status":"error"}', 'illegal'],
    ['{"message":"decode loginInfo failure","status":"bad request"}', 'decode loginInfo failure'],
    ['', 'empty'],
    ['<!DOCTYPE html>\n<html lang="en">', 'unsupported'],
  ])('reads the save reply %s', async (body, error) => {
    vi.stubGlobal('fetch', reply(body.includes('bad request') ? 400 : 200, body))
    const p = call('POST', '/api/set-sip-master-info', {})
    if (error === null) await expect(p).resolves.toBeTruthy()
    else await expect(p).rejects.toThrow(error)
  })

  it('hands over streamed lines as they come, split anywhere', async () => {
    const chunks = ['"PING h (1.2.3.4):"\n"8 bytes', ' from 1.2.3.4: icmp_seq=0 time=1ms"\n', '"--- h ping statistics ---"\n']
    const body = new ReadableStream({
      start(c) {
        for (const s of chunks) c.enqueue(new TextEncoder().encode(s))
        c.close()
      },
    })
    vi.stubGlobal('fetch', vi.fn(async () => new Response(body, { status: 200 })))
    const lines: string[] = []
    await stream('/api/ping', { host: 'h' }, (l) => lines.push(l))
    expect(lines).toEqual(['PING h (1.2.3.4):', '8 bytes from 1.2.3.4: icmp_seq=0 time=1ms', '--- h ping statistics ---'])
  })
})
