import { app, SCREEN_MODEL } from '../state'
import type { Field, FormSpec, Option } from './types'

// The plain settings screens, one declarative entry each. Member names and
// offered values are those of the device's API.

const opts = (values: (string | number)[], prefix?: string): Option[] =>
  values.map((v) => (prefix ? { value: v, label: `${prefix}.${v}` } : { value: v, text: String(v) }))

const screenModel = () => app.realModel === SCREEN_MODEL
// Models whose relay can follow the input contact.
const relayInputModel = () => app.realModel.startsWith('Ry-')
const yesNo = (v: string) => (rec: Record<string, unknown>) => rec[v] === true
const LINES = opts(['auto', 'account_info_1', 'account_info_2', 'account_info_3', 'p2p'], 'o.line')
const ON_FLASH_RELAY = opts(['On', 'FastFlashing', 'SlowFlashing'], 'o.light')
const ON_FLASH_LED = opts(['On', 'Simultaneously', 'Alternately'], 'o.light')
const CALL_STATES = opts(['outgoing', 'incoming', 'both', 'answered', 'hangup'], 'o.call')
const END_MODES = opts(['delay', 'answered', 'hangup'], 'o.end')

function account(master: boolean): Field[] {
  const f: Field[] = [
    { key: 'active', label: 'f.accountActive', kind: 'bool' },
    { key: 'server', label: 'f.sipServer', kind: 'host' },
    { key: 'port', label: 'f.sipPort', kind: 'port' },
    { key: 'transport', label: 'f.transport', kind: 'select', options: opts(['udp', 'tcp', 'tls']), default: 'udp' },
    { key: 'username', label: 'f.sipUser', kind: 'text', maxLength: 64 },
    { key: 'authuser', label: 'f.authUser', kind: 'text', maxLength: 64 },
    { key: 'passwd', label: 'f.password', kind: 'password', maxLength: 64 },
    { key: 'domain', label: 'f.domain', kind: 'text', maxLength: 128 },
    { key: 'reg_expires', label: 'f.regExpires', kind: 'number', min: 30, max: 86400, unit: 'u.s', default: 3600 },
    { key: 'autoanswer', label: 'f.autoanswer', kind: 'text', pattern: /^(yes|no|\d{1,3})$/, help: 'h.autoanswer' },
    { key: 'sip_autoanswer', label: 'f.sipAutoanswer', kind: 'bool' },
    { key: 'ringfile', label: 'f.ringfile', kind: 'text', maxLength: 128 },
    { key: 'keepalive', label: 'f.keepalive', kind: 'bool' },
    { key: 'keepalive_interval', label: 'f.keepaliveInterval', kind: 'number', min: 1, max: 3600, unit: 'u.s', default: 30, when: yesNo('keepalive') },
    { key: 'nat_mode', label: 'f.natMode', kind: 'select', options: opts(['disabled', 'stun', 'turn', 'ice'], 'o.nat'), default: 'disabled' },
    { key: 'stun_server', label: 'f.stunServer', kind: 'host', when: (r) => r.nat_mode !== 'disabled' && !!r.nat_mode },
    { key: 'stun_port', label: 'f.stunPort', kind: 'port', when: (r) => r.nat_mode !== 'disabled' && !!r.nat_mode },
    { key: 'nat_username', label: 'f.natUser', kind: 'text', when: (r) => r.nat_mode === 'turn' || r.nat_mode === 'ice' },
    { key: 'nat_password', label: 'f.natPassword', kind: 'password', when: (r) => r.nat_mode === 'turn' || r.nat_mode === 'ice' },
  ]
  if (master) f.push({ key: 'enable_pa', label: 'f.enablePa', kind: 'bool' })
  return f
}

function trigger(prefix: string, relay: boolean): Field[] {
  const light = relay ? ON_FLASH_RELAY : ON_FLASH_LED
  const on = (r: Record<string, unknown>) => r[prefix] as Record<string, unknown>
  const f: Field[] = []
  if (relay) f.push({ key: `${prefix}.input`, label: 'f.relayInput', kind: 'bool', when: relayInputModel })
  f.push(
    { key: `${prefix}.dtmf`, label: 'f.dtmf', kind: 'bool' },
    { key: `${prefix}.dtmf_code`, label: 'f.dtmfCode', kind: 'text', pattern: /^[0-9*#A-Da-d]{1,16}$/, when: (r) => on(r)?.dtmf === true },
    { key: `${prefix}.play_music`, label: 'f.playMusic', kind: 'text', maxLength: 32 },
    { key: `${prefix}.alarm`, label: 'f.alarm', kind: 'text', maxLength: 32 },
    { key: `${prefix}.call_state`, label: 'f.callState', kind: 'bool' },
    {
      key: `${prefix}.state_info`, label: 'f.stateInfo', kind: 'select',
      options: prefix === 'screen' ? opts(['outgoing', 'answered', 'hangup'], 'o.call') : CALL_STATES,
      when: (r) => on(r)?.call_state === true,
    },
  )
  if (prefix !== 'screen') f.push({ key: `${prefix}.type`, label: 'f.lightType', kind: 'select', options: light })
  f.push(
    { key: `${prefix}.mode`, label: 'f.endMode', kind: 'select', options: END_MODES },
    { key: `${prefix}.duration`, label: 'f.duration', kind: 'number', min: 0, max: 86400, unit: 'u.s', when: (r) => on(r)?.mode === 'delay' },
  )
  return f
}

function key(n: 1 | 2): Field[] {
  const p = `intercom`
  const act = (r: Record<string, unknown>) => (r.intercom as Record<string, unknown>)?.[`key_${n}_action`]
  return [
    { key: `${p}.key_${n}_action`, label: `f.key${n}Action`, kind: 'select', options: opts(['disabled', 'call', 'http', 'play'], 'o.keyAction'), default: 'disabled' },
    { key: `${p}.onekey_${n}_num`, label: 'f.callNumber', kind: 'text', maxLength: 64, when: (r) => act(r) === 'call' },
    { key: `${p}.onekey_${n}_line`, label: 'f.line', kind: 'select', options: LINES, when: (r) => act(r) === 'call' },
    { key: `${p}.http_${n}_url`, label: 'f.httpUrl', kind: 'url', when: (r) => act(r) === 'http' },
    { key: `${p}.audio_${n}_file`, label: 'f.audioFile', kind: 'text', maxLength: 128, when: (r) => act(r) === 'play' },
    { key: `${p}.audio_${n}_repeat`, label: 'f.repeat', kind: 'number', min: 0, max: 999, when: (r) => act(r) === 'play' },
    { key: `${p}.repress_${n}_cancel`, label: 'f.repressCancel', kind: 'bool' },
    { key: `${p}.long_press_${n}_trigger`, label: 'f.longPress', kind: 'bool' },
    { key: `${p}.trigger_${n}_duration`, label: 'f.longPressTime', kind: 'number', min: 0, max: 60, unit: 'u.s' },
    { key: `${p}.trigger_${n}_screen`, label: 'f.triggerScreen', kind: 'bool', when: screenModel },
    { key: `${p}.trigger_${n}_id`, label: 'f.presetId', kind: 'text', maxLength: 8, when: screenModel },
    { key: `${p}.screen_${n}_duration`, label: 'f.screenDuration', kind: 'number', min: 0, max: 86400, unit: 'u.s', when: screenModel },
  ]
}

const multicastRows: Field[] = [
  { key: 'name', label: 'f.name', kind: 'text', maxLength: 32 },
  { key: 'multicast_address', label: 'f.multicastAddress', kind: 'multicast' },
  { key: 'multicast_port', label: 'f.port', kind: 'port' },
  { key: 'gpio', label: 'f.relay', kind: 'select', options: opts(['Disabled', 'On', 'FastFlashing', 'SlowFlashing'], 'o.light') },
  { key: 'flash', label: 'f.flasher', kind: 'select', options: opts(['Disabled', 'On', 'Simultaneously', 'Alternately'], 'o.light') },
  { key: 'screen', label: 'f.triggerPreset', kind: 'text', maxLength: 8, when: screenModel },
]

export const FORMS: Record<string, FormSpec> = {
  'sip-1': { title: 'nav.sip1', get: '/api/get-sip-master-info', set: '/api/set-sip-master-info', sections: [{ fields: account(true) }], afterSave: 'm.uaRestart' },
  'sip-2': { title: 'nav.sip2', get: '/api/get-sip-slave1-info', set: '/api/set-sip-slave1-info', sections: [{ fields: account(false) }], afterSave: 'm.uaRestart' },
  'sip-3': { title: 'nav.sip3', get: '/api/get-sip-slave2-info', set: '/api/set-sip-slave2-info', sections: [{ fields: account(false) }], afterSave: 'm.uaRestart' },
  p2p: {
    title: 'nav.p2p', get: '/api/get-p2p-info', set: '/api/set-p2p-info', afterSave: 'm.uaRestart',
    sections: [{
      fields: [
        { key: 'active', label: 'f.accountActive', kind: 'bool' },
        { key: 'username', label: 'f.sipUser', kind: 'text', maxLength: 64 },
        { key: 'auth', label: 'f.p2pAuth', kind: 'bool' },
        { key: 'autoanswer', label: 'f.autoanswer', kind: 'text', pattern: /^(yes|no|\d{1,3})$/, help: 'h.autoanswer' },
        { key: 'sip_autoanswer', label: 'f.sipAutoanswer', kind: 'bool' },
        { key: 'ringfile', label: 'f.ringfile', kind: 'text', maxLength: 128 },
      ],
    }],
  },
  codecs: {
    title: 'nav.codecs', get: '/api/get-audio-codec', set: '/api/set-audio-codec', afterSave: 'm.uaRestart',
    sections: [{
      fields: [
        { key: 'opus', label: 'f.opus', kind: 'bool' },
        { key: 'g722', label: 'f.g722', kind: 'bool' },
        { key: 'g711u', label: 'f.g711u', kind: 'bool' },
        { key: 'g711a', label: 'f.g711a', kind: 'bool' },
      ],
    }],
  },
  'sip-advanced': {
    title: 'nav.sipAdvanced', get: '/api/get-sip-advance-info', set: '/api/set-sip-advance-info', afterSave: 'm.uaRestart',
    sections: [
      {
        title: 's.sipRtp',
        fields: [
          { key: 'localport', label: 'f.localPort', kind: 'port' },
          { key: 'ringtimeout', label: 'f.ringTimeout', kind: 'number', min: 0, max: 3600, unit: 'u.s', help: 'h.zeroNever' },
          { key: 'rtpstartport', label: 'f.rtpStart', kind: 'port' },
          { key: 'rtpendport', label: 'f.rtpEnd', kind: 'port' },
          { key: 'rtptimeout', label: 'f.rtpTimeout', kind: 'number', min: 0, max: 3600, unit: 'u.s' },
          { key: 'jbufftype', label: 'f.jitter', kind: 'select', options: opts(['off', 'fixed', 'adaptive'], 'o.jitter') },
        ],
      },
      {
        title: 's.voice',
        fields: [
          { key: 'echocancel', label: 'f.aec', kind: 'bool' },
          { key: 'anr', label: 'f.anr', kind: 'bool' },
          { key: 'cng', label: 'f.cng', kind: 'bool' },
          { key: 'agc', label: 'f.agc', kind: 'bool' },
          { key: 'agc_max_gain', label: 'f.agcMaxGain', kind: 'range', min: 5, max: 32, when: yesNo('agc') },
          { key: 'agc_gate_threshold', label: 'f.agcGate', kind: 'range', min: -87, max: -42, when: yesNo('agc') },
        ],
      },
    ],
  },
  'sip-functions': {
    title: 'nav.sipFunctions', get: '/api/get-sip-function-info', set: '/api/set-sip-function-info', afterSave: 'm.uaRestart',
    sections: [
      {
        title: 's.beeps',
        fields: [
          { key: 'answer_local_beep', label: 'f.answerLocalBeep', kind: 'bool' },
          { key: 'answer_local_beep_file', label: 'f.beepFile', kind: 'text', maxLength: 128, when: yesNo('answer_local_beep') },
          { key: 'answer_local_beep_volume', label: 'f.beepVolume', kind: 'range', min: 0, max: 100, when: yesNo('answer_local_beep') },
          { key: 'answer_remote_beep', label: 'f.answerRemoteBeep', kind: 'bool' },
          { key: 'answer_remote_beep_file', label: 'f.beepFile', kind: 'text', maxLength: 128, when: yesNo('answer_remote_beep') },
          { key: 'answer_remote_beep_volume', label: 'f.beepVolume', kind: 'range', min: 0, max: 100, when: yesNo('answer_remote_beep') },
          { key: 'hangup_beep', label: 'f.hangupBeep', kind: 'bool' },
          { key: 'hangup_beep_file', label: 'f.beepFile', kind: 'text', maxLength: 128, when: yesNo('hangup_beep') },
          { key: 'hangup_beep_volume', label: 'f.beepVolume', kind: 'range', min: 0, max: 100, when: yesNo('hangup_beep') },
        ],
      },
      { title: 's.secondCall', fields: [{ key: 'second_call', label: 'f.secondCall', kind: 'select', options: opts(['hangup', 'hold', 'merge'], 'o.second') }] },
    ],
  },
  'sip-api': {
    title: 'nav.sipApi', get: '/api/get-sipapi', set: '/api/set-sipapi',
    sections: [
      {
        title: 's.apiSwitches',
        fields: [
          { key: 'auth_enable', label: 'f.authEnable', kind: 'bool', help: 'h.authEnable' },
          { key: 'call_enable', label: 'f.callApi', kind: 'bool' },
          { key: 'relay_enable', label: 'f.relayApi', kind: 'bool' },
          { key: 'flasher_enable', label: 'f.flasherApi', kind: 'bool' },
          { key: 'player_enable', label: 'f.playerApi', kind: 'bool' },
          { key: 'screen_enable', label: 'f.screenApi', kind: 'bool' },
        ],
      },
      {
        title: 's.callUrls',
        fields: (['incoming', 'outgoing', 'answered', 'hangup', 'unregistered'] as const).flatMap((k): Field[] => [
          { key: `${k}_enable`, label: `f.url_${k}`, kind: 'bool' },
          { key: `${k}_url`, label: 'f.actionUrl', kind: 'url', when: yesNo(`${k}_enable`) },
        ]),
      },
      {
        title: 's.relayUrls',
        fields: (['on', 'off'] as const).flatMap((k): Field[] => [
          { key: `${k}_enable`, label: `f.url_${k}`, kind: 'bool' },
          { key: `${k}_url`, label: 'f.actionUrl', kind: 'url', when: yesNo(`${k}_enable`) },
        ]),
      },
      {
        title: 's.sensorUrls',
        fields: (['rising', 'falling'] as const).flatMap((k): Field[] => [
          { key: `${k}_enable`, label: `f.url_${k}`, kind: 'bool' },
          { key: `${k}_url`, label: 'f.actionUrl', kind: 'url', when: yesNo(`${k}_enable`) },
        ]),
      },
    ],
  },
  intercom: {
    title: 'nav.intercom', get: '/api/get-intercom', set: '/api/set-intercom',
    sections: [
      { title: 's.key1', fields: key(1) },
      { title: 's.key2', fields: key(2) },
      {
        title: 's.input',
        fields: [
          { key: 'input_detect.enable', label: 'f.inputEnable', kind: 'bool' },
          { key: 'input_detect.level', label: 'f.inputLevel', kind: 'select', options: opts(['low', 'high'], 'o.level') },
          { key: 'input_detect.trigger_dial_enable', label: 'f.inputDial', kind: 'bool' },
          { key: 'input_detect.trigger_num', label: 'f.callNumber', kind: 'text', maxLength: 64 },
          { key: 'input_detect.trigger_line', label: 'f.line', kind: 'select', options: LINES },
          { key: 'input_detect.trigger_audio_enable', label: 'f.inputAudio', kind: 'bool' },
          { key: 'input_detect.trigger_audio', label: 'f.audioFile', kind: 'text', maxLength: 128 },
          { key: 'input_detect.audio_repeat', label: 'f.repeat', kind: 'number', min: 0, max: 999 },
        ],
      },
      { title: 's.relay', fields: trigger('relay', true) },
      { title: 's.flasher', fields: trigger('led', false) },
      { title: 's.screenTriggers', fields: trigger('screen', false), when: screenModel },
    ],
  },
  'function-keys': {
    title: 'nav.functionKeys', get: '/api/get-functionkeys', set: '/api/set-functionkeys',
    sections: [{
      fields: [
        { key: 'line', label: 'f.defaultLine', kind: 'select', options: LINES },
        ...(['a', 'b', 'c', 'd'] as const).flatMap((k): Field[] => [
          { key: `onekey_num_${k}`, label: `f.speedDial_${k}`, kind: 'text', maxLength: 64 },
          { key: `onekey_line_${k}`, label: 'f.line', kind: 'select', options: LINES },
        ]),
      ],
    }],
  },
  multicast: {
    title: 'nav.multicast', get: '/api/get-multicast', set: '/api/set-multicast', afterSave: 'm.playerRestart',
    sections: [
      {
        fields: [
          { key: 'enable', label: 'f.multicastEnable', kind: 'bool' },
          { key: 'network_caching', label: 'f.networkCaching', kind: 'number', min: 0, max: 10000, unit: 'u.ms' },
        ],
      },
      { table: { key: 'tableData', label: 's.groups', columns: multicastRows, fixedRows: 9, rowLabel: (r) => String(r.priority) } },
    ],
  },
  collection: {
    title: 'nav.collection', get: '/api/get-collection', set: '/api/set-collection',
    sections: [{
      fields: [
        { key: 'enable', label: 'f.enable', kind: 'bool' },
        { key: 'server', label: 'f.server', kind: 'host' },
        { key: 'username', label: 'f.username', kind: 'text', maxLength: 64 },
        { key: 'password', label: 'f.password', kind: 'password', maxLength: 64 },
        { key: 'name', label: 'f.sourceName', kind: 'text', maxLength: 64 },
      ],
    }],
  },
  network: {
    title: 'nav.network', get: '/api/get-network-info', set: '/api/set-network-info', afterSave: 'm.rebootToApply',
    sections: [{
      fields: [
        { key: 'mac_address', label: 'f.mac', kind: 'text', readonly: true },
        { key: 'access_type', label: 'f.accessType', kind: 'select', options: opts(['0', '1', '2'], 'o.access'), default: '0' },
        { key: 'ip_assignment', label: 'f.ipAssignment', kind: 'select', options: opts(['dhcp', 'static'], 'o.ip') },
        { key: 'ip_address', label: 'f.ipAddress', kind: 'ipv4', required: true, when: (r) => r.ip_assignment === 'static' },
        { key: 'subnet_mask', label: 'f.netmask', kind: 'ipv4', required: true, when: (r) => r.ip_assignment === 'static' },
        { key: 'default_gateway', label: 'f.gateway', kind: 'ipv4', when: (r) => r.ip_assignment === 'static' },
        { key: 'primary_dns', label: 'f.dns1', kind: 'ipv4', when: (r) => r.ip_assignment === 'static' },
        { key: 'alternative_dns', label: 'f.dns2', kind: 'ipv4', when: (r) => r.ip_assignment === 'static' },
      ],
    }],
  },
  route: {
    title: 'nav.route', get: '/api/get-route-info', set: '/api/set-route-info', afterSave: 'm.rebootToApply',
    sections: [{ fields: [{ key: 'route', label: 'f.route', kind: 'select', options: opts(['local', 'pppoe'], 'o.route') }] }],
  },
  ssh: {
    title: 'nav.ssh', get: '/api/get-ssh', set: '/api/set-ssh',
    sections: [{ fields: [{ key: 'sshd', label: 'f.sshd', kind: 'bool' }] }],
  },
  ptp: {
    title: 'nav.ptp', get: '/api/get-ptp-info', set: '/api/set-ptp-info',
    sections: [{
      fields: [
        { key: 'enable', label: 'f.enable', kind: 'bool' },
        { key: 'server', label: 'f.server', kind: 'host', when: yesNo('enable') },
      ],
    }],
  },
  onvif: {
    title: 'nav.onvif', get: '/api/get-onvif-info', set: '/api/set-onvif-info',
    sections: [{
      fields: [
        { key: 'enable', label: 'f.enable', kind: 'bool' },
        { key: 'username', label: 'f.username', kind: 'text', maxLength: 64 },
        { key: 'password', label: 'f.password', kind: 'password', maxLength: 64 },
        { key: 'mode', label: 'f.vms', kind: 'select', options: opts(['0', '1', '2', '3', '4', '5', '6', '7', '8', '9'], 'o.vms'), default: '0' },
        { key: 'audio_codec', label: 'f.audioCodec', kind: 'select', options: opts(['ulaw', 'alaw'], 'o.codec') },
        { key: 'enable_mic', label: 'f.enableMic', kind: 'bool' },
        { key: 'relay_mode', label: 'f.relayMode', kind: 'select', options: opts(['Monostable', 'Bistable'], 'o.relayMode') },
        { key: 'relay_delaytime', label: 'f.relayDelay', kind: 'number', min: 1, max: 86400, unit: 'u.s', when: (r) => r.relay_mode === 'Monostable' },
        { key: 'relay_type', label: 'f.lightType', kind: 'select', options: ON_FLASH_RELAY },
      ],
    }],
  },
  provisioning: {
    title: 'nav.provisioning', get: '/api/get-privisioning', set: '/api/set-privisioning',
    note: 'h.provisioning',
    sections: [{
      fields: [
        { key: 'mode', label: 'f.provMode', kind: 'select', options: opts(['tftp', 'http'], 'o.prov') },
        { key: 'address', label: 'f.provServer', kind: 'ipv4', when: (r) => r.mode === 'tftp' },
        { key: 'address', label: 'f.provUrl', kind: 'url', when: (r) => r.mode !== 'tftp' },
        { key: 'format', label: 'f.provFormat', kind: 'select', options: opts(['json', 'yaml'], 'o.format') },
      ],
    }],
  },
  video: {
    title: 'nav.video', get: '/api/get-video', set: '/api/set-video',
    sections: [{
      fields: [
        { key: 'external_ipc', label: 'f.externalIpc', kind: 'bool' },
        { key: 'external_url', label: 'f.externalUrl', kind: 'url', when: yesNo('external_ipc') },
        { key: 'url', label: 'f.ipcChannel', kind: 'number', min: 0, max: 99, when: (r) => r.external_ipc !== true },
        { key: 'payload', label: 'f.payload', kind: 'number', min: 0, max: 127 },
        { key: 'mtu', label: 'f.mtu', kind: 'number', min: 576, max: 1500 },
        { key: 'rtsp_access', label: 'f.rtspAccess', kind: 'bool' },
        { key: 'master_rtsp_url', label: 'f.rtspMain', kind: 'text', readonly: true },
        { key: 'slave_rtsp_url', label: 'f.rtspSub', kind: 'text', readonly: true },
      ],
    }],
  },
  'cron-reboot': {
    title: 'nav.cronReboot', get: '/api/get-cronreboot', set: '/api/set-cronreboot',
    sections: [{
      fields: [
        { key: 'enable', label: 'f.enable', kind: 'bool' },
        { key: 'type', label: 'f.repeatEvery', kind: 'select', options: opts(['day', 'week', 'month'], 'o.period'), when: yesNo('enable') },
        { key: 'day', label: 'f.dayOfMonth', kind: 'select', options: opts(Array.from({ length: 31 }, (_, i) => String(i + 1))), when: (r) => r.enable === true && r.type === 'month' },
        { key: 'week', label: 'f.weekday', kind: 'select', options: opts(['0', '1', '2', '3', '4', '5', '6'], 'o.wd'), when: (r) => r.enable === true && r.type === 'week' },
        { key: 'hour', label: 'f.hour', kind: 'select', options: opts(Array.from({ length: 24 }, (_, i) => String(i))), when: yesNo('enable') },
        { key: 'minutes', label: 'f.minute', kind: 'select', options: opts(Array.from({ length: 60 }, (_, i) => String(i))), when: yesNo('enable') },
      ],
    }],
  },
  volume: {
    title: 'nav.volume', get: '/api/get-volume', set: '/api/set-volume',
    sections: [
      {
        title: 's.master',
        fields: [
          { key: 'masterVolume.volume_out', label: 'f.volumeOut', kind: 'range', min: 0, max: 9 },
          { key: 'masterVolume.volume_in', label: 'f.volumeIn', kind: 'range', min: 0, max: 9 },
          { key: 'masterVolume.enable_threshold', label: 'f.enableThreshold', kind: 'bool' },
          { key: 'masterVolume.volume_threshold', label: 'f.volumeThreshold', kind: 'range', min: 0, max: 9, when: (r) => (r.masterVolume as Record<string, unknown>)?.enable_threshold === true },
          { key: 'masterVolume.incoming_audio_output', label: 'f.incomingOutput', kind: 'select', options: opts(['speaker', 'lineout'], 'o.output') },
          { key: 'masterVolume.outgoing_audio_output', label: 'f.outgoingOutput', kind: 'select', options: opts(['speaker', 'lineout'], 'o.output') },
          { key: 'masterVolume.key_beep', label: 'f.keyBeep', kind: 'bool' },
          { key: 'masterVolume.music_auto_resume', label: 'f.musicResume', kind: 'bool' },
          { key: 'masterVolume.always_play_ip', label: 'f.alwaysPlayIp', kind: 'bool' },
        ],
      },
      {
        title: 's.sources',
        fields: [
          { key: 'appVolume.sip_volume', label: 'f.vol_sip', kind: 'range', min: 0, max: 100 },
          { key: 'appVolume.onvif_volume', label: 'f.vol_onvif', kind: 'range', min: 0, max: 100 },
          { key: 'appVolume.broadcast_volume', label: 'f.vol_broadcast', kind: 'range', min: 0, max: 100 },
          ...Array.from({ length: 9 }, (_, i): Field => ({ key: `appVolume.multicast_${i + 1}_volume`, label: `f.vol_multicast${i + 1}`, kind: 'range', min: 0, max: 100 })),
        ],
      },
    ],
  },
  'vc-multicast': {
    title: 'nav.broadcastChannel', get: '/api/get-vc-multicast', set: '/api/set-vc-multicast',
    note: 'h.broadcastChannel',
    sections: [
      {
        fields: [
          { key: 'enable', label: 'f.followChannel', kind: 'bool' },
          {
            key: 'choose_channel', label: 'f.channel', kind: 'select',
            options: Array.from({ length: 15 }, (_, i) => ({
              value: i + 1,
              text: i < 10 ? `${i + 1} — 239.255.100.${i + 1}:8301` : `${i + 1}`,
            })),
          },
        ],
      },
      {
        table: {
          key: 'tableData', label: 's.userChannels', fixedRows: 5, rowLabel: (r) => String(r.channel),
          columns: [
            { key: 'multicast_address', label: 'f.multicastAddress', kind: 'multicast' },
            { key: 'multicast_port', label: 'f.port', kind: 'port' },
          ],
        },
      },
    ],
  },
  // How long a login lasts; a part of the users page.
  sessions: {
    title: 'users.sessions', get: '/api/get-session-settings', set: '/api/set-session-settings',
    sections: [
      {
        fields: [
          { key: 'idle_timeout', label: 'users.idle', kind: 'number', min: 5, max: 2592000, unit: 'u.s', required: true, help: 'users.timeHelp' },
          { key: 'max_lifetime', label: 'users.lifetime', kind: 'number', min: 5, max: 2592000, unit: 'u.s', required: true, help: 'users.timeHelp' },
        ],
      },
    ],
  },
}
