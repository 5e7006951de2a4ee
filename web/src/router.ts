import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { getToken, setForbiddenHandler, setUnauthorizedHandler } from './api'
import { confirmDiscard, focusHeading, focusPageStart, keepDrafts, navigationDone } from './components/flow'
import { SCREENS } from './nav'
import { screenAllowed } from './roles'
import { app, forgetUser, loadUser, reloadUser } from './state'

const FormView = () => import('./views/FormView.vue')

const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: () => import('./views/Login.vue'), meta: { public: true } },
  ...SCREENS.map((s): RouteRecordRaw => ({
    path: s.path,
    component: s.view ?? FormView,
    meta: { title: s.title, form: s.form, screenModel: s.screenModel, needs: s.needs },
  })),
  // The service answers every path without a dot with the page; one the
  // application does not know says so.
  { path: '/:rest(.*)*', name: 'not-found', component: () => import('./views/NotFound.vue'), meta: { title: 'fm.notFound' } },
]

export const router = createRouter({ history: createWebHistory(), routes, scrollBehavior: () => ({ top: 0 }) })

// Where the navigation under way goes: a session that ends while the next
// screen is being prepared sends the user back there after the login.
let goingTo: string | null = null

router.beforeEach(async (to, from) => {
  // Changes are not thrown away without asking. The login page is reached
  // after log-out asked already, or after the session ended and the
  // changes were kept.
  if (to.path !== from.path && to.name !== 'login' && !confirmDiscard()) return false
  goingTo = to.fullPath
  if (to.meta.public) return true
  if (!getToken()) {
    return { name: 'login', query: to.fullPath !== '/' ? { next: to.fullPath } : {} }
  }
  app.loggedIn = true
  await loadUser()
  if (!getToken()) return { name: 'login', query: { next: to.fullPath, expired: '1' } } // refused meanwhile
  // A screen the role cannot use (a bookmark, a typed address) is not shown.
  if (app.role && !screenAllowed(app.role, to.meta.needs as string[] | undefined)) return to.path === '/' ? true : '/'
  return true
})
router.afterEach((to, from, failure) => {
  goingTo = null
  navigationDone()
  // A screen chosen in the application: focus goes to its heading. Not on
  // the first load or after the login, where the next Tab reaches the skip link.
  if (failure || to.path === from.path || to.name === 'login') return
  if (from.name === 'login') focusPageStart()
  else if (from.matched.length) focusHeading()
})

// A refused token while logged in: the session ended (expired, revoked, or
// the password changed). The login page says so.
setUnauthorizedHandler(() => {
  // Changes under way are kept for the same user's next login.
  keepDrafts(app.user)
  forgetUser()
  const here = router.currentRoute.value
  const next = goingTo ?? here.fullPath
  if (here.name !== 'login' && !next.startsWith('/login')) {
    void router.push({ name: 'login', query: { next, expired: '1' } })
  }
})

// A refusal for the role: an administrator may have changed it meanwhile.
// The menu and forms follow the role the device names now, and a screen the
// new role cannot use is left.
setForbiddenHandler(() => {
  void reloadUser().then(() => {
    const here = router.currentRoute.value
    if (app.role && !screenAllowed(app.role, here.meta.needs as string[] | undefined)) void router.replace('/')
  })
})
