// Who may do what: the least role of each API operation (from the API
// description) and what that means for the menu, the forms and the buttons.
import LEAST from 'virtual:least-roles'

export type Role = 'viewer' | 'operator' | 'admin'
export const ROLES: Role[] = ['viewer', 'operator', 'admin']

const RANK: Record<Role, number> = { viewer: 0, operator: 1, admin: 2 }

export function isRole(v: unknown): v is Role {
  return typeof v === 'string' && v in RANK
}

/** The least role of an operation such as "POST /api/set-volume"; an
 *  operation the description does not know is kept for administrators. */
export function leastRole(op: string, table: Record<string, string> = LEAST): Role {
  const r = table[op]
  return isRole(r) ? r : 'admin'
}

/** Whether a role may run an operation; no role (not known yet) may run nothing. */
export function allowed(role: Role | '', op: string, table: Record<string, string> = LEAST): boolean {
  return role !== '' && RANK[role] >= RANK[leastRole(op, table)]
}

/** A screen is shown when the role may run every operation it needs. */
export function screenAllowed(role: Role | '', needs: string[] | undefined, table: Record<string, string> = LEAST): boolean {
  return (needs ?? []).every((op) => allowed(role, op, table))
}
