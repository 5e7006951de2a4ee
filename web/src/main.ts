import { createApp } from 'vue'
import App from './App.vue'
import { i18n, applyLang } from './i18n'
import { router } from './router'
import './style.css'

applyLang(i18n.global.locale.value as 'en' | 'zh')
createApp(App).use(i18n).use(router).mount('#app')
