import { describe, expect, it } from 'vitest'
import LEAST from 'virtual:least-roles'
import { FORMS } from '../src/forms/screens'
import { GROUPS, menuFor } from '../src/nav'
import { allowed, leastRole } from '../src/roles'

const paths = (role: Parameters<typeof menuFor>[0]) => menuFor(role, true).flatMap((g) => g.screens.map((s) => s.path))
const ADMIN_ONLY = ['/access/users', '/access/api-keys', '/access/audit', '/access/certificate', '/maintenance/upgrade',
  '/maintenance/system', '/maintenance/password', '/diagnostics/capture']
const COMMANDS = ['/network/ping', '/diagnostics/self-test', '/screen/text']

describe('roles', () => {
  it('takes each operation’s least role from the API description', () => {
    expect(LEAST['GET /api/get-volume']).toBe('viewer')
    expect(leastRole('POST /api/set-volume')).toBe('operator')
    expect(leastRole('POST /api/set-ssh')).toBe('admin')
    // Whatever the description does not name is kept for administrators.
    expect(leastRole('POST /api/not-described')).toBe('admin')
  })

  it.each([
    ['viewer', 'GET /api/get-ssh', true],
    ['viewer', 'POST /api/set-volume', false],
    ['operator', 'POST /api/set-volume', true],
    ['operator', 'POST /api/relay', true],
    ['operator', 'POST /api/set-ssh', false],
    ['admin', 'POST /api/set-ssh', true],
    ['', 'GET /api/get-ssh', false],
  ] as const)('%s may run %s: %s', (role, op, want) => {
    expect(allowed(role, op)).toBe(want)
  })

  it('shows a viewer the settings but no administration and no command pages', () => {
    const seen = paths('viewer')
    expect(seen).toContain('/network/ssh')
    expect(seen).toContain('/diagnostics/calls')
    for (const p of [...ADMIN_ONLY, ...COMMANDS]) expect(seen).not.toContain(p)
    expect(menuFor('viewer', true).map((g) => g.title)).not.toContain('g.access')
  })

  it('shows an operator the command pages but no administration', () => {
    const seen = paths('operator')
    for (const p of COMMANDS) expect(seen).toContain(p)
    for (const p of ADMIN_ONLY) expect(seen).not.toContain(p)
  })

  it('shows an administrator every screen, and the screen pages only on their model', () => {
    const all = GROUPS.flatMap((g) => g.screens.map((s) => s.path))
    expect(paths('admin')).toEqual(all)
    expect(menuFor('admin', false).flatMap((g) => g.screens.map((s) => s.path))).not.toContain('/screen/presets')
  })

  it('names only operations the API describes', () => {
    const ops = [
      ...GROUPS.flatMap((g) => g.screens.flatMap((s) => s.needs ?? [])),
      ...Object.values(FORMS).flatMap((f) => [`GET ${f.get}`, `POST ${f.set}`]),
    ]
    expect(ops.filter((op) => !(op in LEAST))).toEqual([])
  })

  it('lets the settings forms save at the role their route asks for', () => {
    expect(allowed('operator', `POST ${FORMS.volume.set}`)).toBe(true)
    expect(allowed('operator', `POST ${FORMS.ssh.set}`)).toBe(false)
    expect(allowed('viewer', `POST ${FORMS.volume.set}`)).toBe(false)
  })
})
