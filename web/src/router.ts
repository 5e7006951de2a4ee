import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { getToken, setUnauthorizedHandler } from './api'
import { SCREENS } from './nav'

const FormView = () => import('./views/FormView.vue')

const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: () => import('./views/Login.vue'), meta: { public: true } },
  ...SCREENS.map((s): RouteRecordRaw => ({
    path: s.path,
    component: s.view ?? FormView,
    meta: { title: s.title, form: s.form, screenModel: s.screenModel },
  })),
  // The service answers every path without a dot with the page.
  { path: '/:rest(.*)*', redirect: '/' },
]

export const router = createRouter({ history: createWebHistory(), routes })

router.beforeEach((to) => {
  if (!to.meta.public && !getToken()) {
    return { name: 'login', query: to.fullPath !== '/' ? { next: to.fullPath } : {} }
  }
  return true
})

setUnauthorizedHandler(() => {
  const here = router.currentRoute.value
  if (here.name !== 'login') {
    void router.push({ name: 'login', query: { next: here.fullPath, expired: '1' } })
  }
})
