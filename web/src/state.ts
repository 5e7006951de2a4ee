import { reactive } from 'vue'

// What the whole application shows besides the screen in view.
export const app = reactive({
  model: '', // the model name for people (ui_model)
  realModel: '', // the hardware model, which decides the screen pages
  loggedIn: false,
})

export const SCREEN_MODEL = 'PW84-R'
