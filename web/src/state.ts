import { reactive } from 'vue'
import { getData } from './api'
import { allowed, isRole, type Role } from './roles'

// What the whole application shows besides the screen in view.
export const app = reactive({
  model: '', // the model name for people (ui_model)
  realModel: '', // the hardware model, which decides the screen pages
  loggedIn: false,
  user: '', // who is logged in, and the role that shapes menus and forms
  role: '' as Role | '',
})

export const SCREEN_MODEL = 'PW84-R'

let pending: Promise<void> | null = null

/** Asks the device who the token belongs to, once per login. */
export function loadUser(): Promise<void> {
  pending ??= getData<{ name?: string; role?: string }>('/api/get-current-user')
    .then((u) => {
      app.user = u.name ?? ''
      // A role this page does not know gets the least it could be.
      app.role = isRole(u.role) ? u.role : 'viewer'
    })
    .catch(() => {
      // Asked again on the next screen; meanwhile nothing is offered.
      pending = null
      app.role = ''
    })
  return pending
}

/** Asks again, after the device refused something for the role. */
export function reloadUser(): Promise<void> {
  pending = null
  return loadUser()
}

export function forgetUser(): void {
  pending = null
  app.user = ''
  app.role = ''
  app.loggedIn = false
}

/** Whether the logged-in user may run an operation ("POST /api/set-ssh"). */
export const can = (op: string): boolean => allowed(app.role, op)
