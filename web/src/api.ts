// The one client of the device's JSON API. The token from the login goes
// into the Authorization header as it is (the service expects no scheme
// word); any 401 clears it and hands control to the login page.

const TOKEN_KEY = 'hallorn.token'

export class ApiError extends Error {
  constructor(
    message: string,
    readonly httpStatus: number,
    readonly body?: unknown,
  ) {
    super(message)
  }
}

type UnauthorizedHandler = () => void
let onUnauthorized: UnauthorizedHandler = () => {}
let onForbidden: () => void = () => {}

export function setUnauthorizedHandler(handler: UnauthorizedHandler): void {
  onUnauthorized = handler
}

/** Called on a 403: the role may have changed since the page learnt it. */
export function setForbiddenHandler(handler: () => void): void {
  onForbidden = handler
}

export function getToken(): string {
  try {
    return localStorage.getItem(TOKEN_KEY) ?? ''
  } catch {
    return ''
  }
}

export function setToken(token: string): void {
  try {
    if (token) localStorage.setItem(TOKEN_KEY, token)
    else localStorage.removeItem(TOKEN_KEY)
  } catch {
    // private mode: the token lives for this page only
  }
}

export function authHeaders(): Record<string, string> {
  const token = getToken()
  return token ? { Authorization: token } : {}
}

/** Called for every reply: a 401 means the token is gone or stale, a 403
 *  that the role is below what was asked. */
export function checkUnauthorized(status: number): void {
  if (status === 401) {
    setToken('')
    onUnauthorized()
  } else if (status === 403) {
    onForbidden()
  }
}

/** Ends this login's session on the device and forgets the token. The
 *  reply does not matter: a session that already ended is just as gone. */
export async function logout(): Promise<void> {
  const headers = authHeaders()
  setToken('')
  if (!headers.Authorization) return
  try {
    await fetch('/api/logout', { method: 'POST', headers })
  } catch {
    // unreachable device: the token is forgotten here all the same
  }
}

export interface Reply {
  status: number
  body: unknown // parsed JSON, the text when it is no JSON, null when empty
}

export async function request(method: 'GET' | 'POST', path: string, body?: unknown): Promise<Reply> {
  const headers: Record<string, string> = { ...authHeaders() }
  const init: RequestInit = { method, headers }
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  const res = await fetch(path, init)
  checkUnauthorized(res.status)
  const text = await res.text()
  let parsed: unknown = null
  if (text.trim() !== '') {
    try {
      parsed = JSON.parse(text)
    } catch {
      parsed = text
    }
  }
  return { status: res.status, body: parsed }
}

function messageOf(reply: Reply): string {
  const b = reply.body as Record<string, unknown> | null
  if (b && typeof b === 'object') {
    if (typeof b.message === 'string' && b.message) return b.message
    if (b.data === 'illegal') return 'illegal'
    if (b.status !== undefined) return String(b.status)
  }
  // A route this device does not have is answered with the page itself.
  if (typeof reply.body === 'string' && /^\s*<!doctype html/i.test(reply.body)) return 'unsupported'
  if (typeof reply.body === 'string' && reply.body) return reply.body
  return reply.status === 200 ? 'empty' : `HTTP ${reply.status}`
}

/** GET of a data reply: {"data": …, "status": "success"}. */
export async function getData<T>(path: string): Promise<T> {
  const reply = await request('GET', path)
  const b = reply.body as { data?: T; status?: unknown } | null
  if (reply.status === 200 && b && typeof b === 'object' && b.status === 'success' && 'data' in b) {
    return b.data as T
  }
  throw new ApiError(messageOf(reply), reply.status, reply.body)
}

/** A call whose reply is the success reply (or another accepted status). */
export async function call(method: 'GET' | 'POST', path: string, body?: unknown, ok: unknown[] = ['success']): Promise<unknown> {
  const reply = await request(method, path, body)
  const b = reply.body as { status?: unknown } | null
  if (reply.status === 200 && b && typeof b === 'object' && ok.includes(b.status)) return b
  throw new ApiError(messageOf(reply), reply.status, reply.body)
}

export const save = (path: string, body: unknown) => call('POST', path, body)

/** Downloads an attachment with the token and hands it to the browser. */
export async function download(path: string, fallbackName: string): Promise<void> {
  const res = await fetch(path, { headers: authHeaders() })
  checkUnauthorized(res.status)
  if (!res.ok) throw new ApiError(`HTTP ${res.status}`, res.status)
  const blob = await res.blob()
  // A failed export or open answers a small JSON object in place of the file.
  if (blob.size < 512 && blob.type !== 'application/x-gzip') {
    const text = await blob.text()
    if (/^\s*\{\s*"status"/.test(text)) throw new ApiError(text.trim(), 200, text)
  }
  const disposition = res.headers.get('Content-Disposition') ?? ''
  const m = /filename=\s*"?([^";]+)"?/.exec(disposition)
  const name = (m?.[1] ?? fallbackName).trim() || fallbackName
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = name
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 10000)
}

export interface UploadResult {
  status: number
  body: unknown
}

/** Multipart upload through XMLHttpRequest, whose upload events give progress. */
export function upload(
  path: string,
  form: FormData,
  onProgress: (fraction: number) => void,
): { done: Promise<UploadResult>; abort: () => void } {
  const xhr = new XMLHttpRequest()
  const done = new Promise<UploadResult>((resolve, reject) => {
    xhr.open('POST', path)
    const token = getToken()
    if (token) xhr.setRequestHeader('Authorization', token)
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total)
    }
    xhr.upload.onload = () => onProgress(1)
    xhr.onload = () => {
      checkUnauthorized(xhr.status)
      let body: unknown = null
      if (xhr.responseText.trim()) {
        try {
          body = JSON.parse(xhr.responseText)
        } catch {
          body = xhr.responseText
        }
      }
      resolve({ status: xhr.status, body })
    }
    xhr.onerror = () => reject(new ApiError('network', 0))
    xhr.onabort = () => reject(new ApiError('aborted', 0))
    xhr.send(form)
  })
  return { done, abort: () => xhr.abort() }
}

/** POSTs JSON and calls onLine for every line of a streamed reply as it arrives. */
export async function stream(path: string, body: unknown, onLine: (line: string) => void, signal?: AbortSignal): Promise<void> {
  const res = await fetch(path, {
    method: 'POST',
    headers: { ...authHeaders(), 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  })
  checkUnauthorized(res.status)
  if (!res.ok || !res.body) {
    const text = await res.text()
    let message = `HTTP ${res.status}`
    try {
      message = (JSON.parse(text) as { message?: string }).message ?? message
    } catch {
      // not JSON
    }
    throw new ApiError(message, res.status, text)
  }
  const reader = res.body.getReader()
  const decoder = new TextDecoder()
  let pending = ''
  const emit = (raw: string) => {
    const line = raw.trim()
    if (!line) return
    try {
      const v: unknown = JSON.parse(line)
      onLine(typeof v === 'string' ? v : line)
    } catch {
      onLine(line)
    }
  }
  for (;;) {
    const { value, done } = await reader.read()
    if (done) break
    pending += decoder.decode(value, { stream: true })
    let nl: number
    while ((nl = pending.indexOf('\n')) >= 0) {
      emit(pending.slice(0, nl))
      pending = pending.slice(nl + 1)
    }
  }
  emit(pending + decoder.decode())
}
