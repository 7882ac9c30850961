import { createApp } from 'vue'
import { createPinia } from 'pinia'
import ArcoVue from '@arco-design/web-vue'
import ArcoVueIcon from '@arco-design/web-vue/es/icon'
import '@arco-design/web-vue/dist/arco.css'
import './style.css'
import App from './App.vue'
import { router } from './router.js'

createApp(App).use(createPinia()).use(router).use(ArcoVue).use(ArcoVueIcon).mount('#app')
