import type { Component } from 'vue'
import { screenAllowed, type Role } from './roles'

// Every screen of the application, grouped as the menu shows them. Plain
// settings screens name their entry of FORMS; the others load their own view.

export interface Screen {
  path: string
  title: string // i18n key
  form?: string
  view?: () => Promise<{ default: Component }>
  screenModel?: boolean // only on the model with the serial screen
  // Operations without which the screen is of no use: it is left out of the
  // menu for roles that may not run them.
  needs?: string[]
}

export interface Group {
  title: string
  screens: Screen[]
}

const v = {
  dashboard: () => import('./views/Dashboard.vue'),
  priority: () => import('./views/VolumePriority.vue'),
  time: () => import('./views/TimeSettings.vue'),
  mac: () => import('./views/MacAddress.vue'),
  ping: () => import('./views/Ping.vue'),
  ai: () => import('./views/AiTriggers.vue'),
  scheduler: () => import('./views/Scheduler.vue'),
  holidays: () => import('./views/Holidays.vue'),
  upgrade: () => import('./views/Upgrade.vue'),
  maintenance: () => import('./views/Maintenance.vue'),
  password: () => import('./views/Password.vue'),
  records: () => import('./views/Records.vue'),
  logs: () => import('./views/LogFiles.vue'),
  capture: () => import('./views/Capture.vue'),
  audio: () => import('./views/AudioLibrary.vue'),
  selftest: () => import('./views/SelfTest.vue'),
  presets: () => import('./views/ScreenPresets.vue'),
  callScreen: () => import('./views/CallScreen.vue'),
  screenText: () => import('./views/ScreenText.vue'),
  openapi: () => import('./views/ApiDoc.vue'),
  users: () => import('./views/Users.vue'),
  apiKeys: () => import('./views/ApiKeys.vue'),
  audit: () => import('./views/AuditLog.vue'),
  certificate: () => import('./views/Certificate.vue'),
  events: () => import('./views/Events.vue'),
  mqtt: () => import('./views/Mqtt.vue'),
  webhooks: () => import('./views/Webhooks.vue'),
  language: () => import('./views/DeviceLanguage.vue'),
  announce: () => import('./views/Announce.vue'),
}

export const GROUPS: Group[] = [
  { title: 'g.status', screens: [{ path: '/', title: 'nav.dashboard', view: v.dashboard }] },
  {
    title: 'g.sip',
    screens: [
      { path: '/sip/account/1', title: 'nav.sip1', form: 'sip-1' },
      { path: '/sip/account/2', title: 'nav.sip2', form: 'sip-2' },
      { path: '/sip/account/3', title: 'nav.sip3', form: 'sip-3' },
      { path: '/sip/p2p', title: 'nav.p2p', form: 'p2p' },
      { path: '/sip/codecs', title: 'nav.codecs', form: 'codecs' },
      { path: '/sip/advanced', title: 'nav.sipAdvanced', form: 'sip-advanced' },
      { path: '/sip/functions', title: 'nav.sipFunctions', form: 'sip-functions' },
      { path: '/sip/action-urls', title: 'nav.sipApi', form: 'sip-api' },
    ],
  },
  {
    title: 'g.intercom',
    screens: [
      { path: '/intercom', title: 'nav.intercom', form: 'intercom' },
      { path: '/intercom/function-keys', title: 'nav.functionKeys', form: 'function-keys' },
      { path: '/intercom/multicast', title: 'nav.multicast', form: 'multicast' },
      { path: '/intercom/collection', title: 'nav.collection', form: 'collection' },
    ],
  },
  {
    title: 'g.volume',
    screens: [
      { path: '/volume', title: 'nav.volume', form: 'volume' },
      { path: '/volume/priority', title: 'nav.priority', view: v.priority },
      { path: '/volume/broadcast-channel', title: 'nav.broadcastChannel', form: 'vc-multicast' },
    ],
  },
  {
    title: 'g.network',
    screens: [
      { path: '/network', title: 'nav.network', form: 'network' },
      { path: '/network/route', title: 'nav.route', form: 'route' },
      { path: '/network/time', title: 'nav.time', view: v.time },
      { path: '/network/ssh', title: 'nav.ssh', form: 'ssh' },
      { path: '/network/ptp', title: 'nav.ptp', form: 'ptp' },
      { path: '/network/mac', title: 'nav.mac', view: v.mac },
      { path: '/network/ping', title: 'nav.ping', view: v.ping, needs: ['POST /api/ping'] },
    ],
  },
  {
    title: 'g.services',
    screens: [
      { path: '/services/onvif', title: 'nav.onvif', form: 'onvif' },
      { path: '/services/provisioning', title: 'nav.provisioning', form: 'provisioning' },
      { path: '/services/video', title: 'nav.video', form: 'video' },
      { path: '/services/ai', title: 'nav.ai', view: v.ai },
    ],
  },
  {
    title: 'g.schedule',
    screens: [
      { path: '/schedule', title: 'nav.scheduler', view: v.scheduler },
      { path: '/schedule/holidays', title: 'nav.holidays', view: v.holidays },
      { path: '/schedule/reboot', title: 'nav.cronReboot', form: 'cron-reboot' },
    ],
  },
  {
    title: 'g.audio',
    screens: [
      { path: '/audio', title: 'nav.audio', view: v.audio },
      { path: '/audio/announce', title: 'ann.title', view: v.announce, needs: ['POST /api/play-announcement'] },
    ],
  },
  {
    title: 'g.screen',
    screens: [
      { path: '/screen/presets', title: 'nav.presets', view: v.presets, screenModel: true },
      { path: '/screen/calls', title: 'nav.callScreen', view: v.callScreen, screenModel: true },
      { path: '/screen/text', title: 'nav.screenText', view: v.screenText, screenModel: true, needs: ['POST /api/set-text'] },
    ],
  },
  {
    title: 'g.maintenance',
    screens: [
      { path: '/maintenance/upgrade', title: 'nav.upgrade', view: v.upgrade, needs: ['POST /api/upgrade'] },
      { path: '/maintenance/system', title: 'nav.maintenance', view: v.maintenance, needs: ['GET /api/reboot'] },
      { path: '/maintenance/password', title: 'nav.password', view: v.password, needs: ['POST /api/change-password'] },
      { path: '/maintenance/language', title: 'nav.deviceLanguage', view: v.language },
    ],
  },
  {
    title: 'g.diagnostics',
    screens: [
      { path: '/diagnostics/calls', title: 'nav.cdr', view: v.records },
      { path: '/diagnostics/operations', title: 'nav.operations', view: v.records },
      { path: '/diagnostics/logs', title: 'nav.logs', view: v.logs },
      { path: '/diagnostics/capture', title: 'nav.capture', view: v.capture, needs: ['POST /api/check-tcpdump'] },
      { path: '/diagnostics/self-test', title: 'nav.selftest', view: v.selftest, needs: ['GET /api/start-speaker-check'] },
      { path: '/diagnostics/api', title: 'nav.api', view: v.openapi },
    ],
  },
  {
    title: 'g.access',
    screens: [
      { path: '/access/users', title: 'nav.users', view: v.users, needs: ['GET /api/get-users'] },
      { path: '/access/api-keys', title: 'nav.apiKeys', view: v.apiKeys, needs: ['GET /api/get-api-keys'] },
      { path: '/access/audit', title: 'nav.audit', view: v.audit, needs: ['GET /api/get-audit-log'] },
      { path: '/access/certificate', title: 'nav.certificate', view: v.certificate, needs: ['GET /api/get-certificate'] },
    ],
  },
  {
    title: 'integ.group',
    screens: [
      { path: '/integration/events', title: 'integ.events', view: v.events, needs: ['GET /api/get-events'] },
      { path: '/integration/mqtt', title: 'integ.mqtt', view: v.mqtt, needs: ['POST /api/set-mqtt'] },
      { path: '/integration/webhooks', title: 'integ.webhooks', view: v.webhooks, needs: ['POST /api/set-webhooks'] },
    ],
  },
]

export const SCREENS: Screen[] = GROUPS.flatMap((g) => g.screens)

/** The menu a role sees on a model: screens it cannot use are left out, and
 *  so are groups left empty. */
export function menuFor(role: Role | '', screenModel: boolean, table?: Record<string, string>): Group[] {
  return GROUPS.map((g) => ({
    ...g,
    screens: g.screens.filter((s) => (!s.screenModel || screenModel) && screenAllowed(role, s.needs, table)),
  })).filter((g) => g.screens.length > 0)
}
