/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
declare module 'virtual:least-roles' {
  // "METHOD /api/path" -> the least role the service asks for
  const table: Record<string, string>
  export default table
}
