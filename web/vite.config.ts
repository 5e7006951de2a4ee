/// <reference types="vitest" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

// The least role of every operation the API describes, as a small table
// ("POST /api/set-volume" -> "operator"): the menu and forms follow the
// service's own route table without shipping the whole description.
const ROLES_ID = 'virtual:least-roles'
function leastRoles() {
  const file = fileURLToPath(new URL('./public/openapi.json', import.meta.url))
  return {
    name: 'least-roles',
    resolveId: (id: string) => (id === ROLES_ID ? '\0' + ROLES_ID : null),
    load(id: string) {
      if (id !== '\0' + ROLES_ID) return null
      this.addWatchFile(file)
      const doc = JSON.parse(readFileSync(file, 'utf8')) as { paths: Record<string, Record<string, { 'x-least-role'?: string }>> }
      const table: Record<string, string> = {}
      for (const [path, item] of Object.entries(doc.paths)) {
        for (const [method, op] of Object.entries(item)) {
          if (op && typeof op === 'object' && op['x-least-role']) table[`${method.toUpperCase()} ${path}`] = op['x-least-role']
        }
      }
      return `export default ${JSON.stringify(table)}`
    },
  }
}

// The tree is embedded into the service and served from the device itself:
// no CDN, hashed names for long cache lifetimes, small chunks per screen.
export default defineConfig({
  plugins: [vue(), leastRoles()],
  define: {
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
    __VUE_I18N_FULL_INSTALL__: false,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2020',
    reportCompressedSize: false,
    chunkSizeWarningLimit: 200,
    rollupOptions: {
      output: {
        entryFileNames: 'js/app.[hash].js',
        chunkFileNames: (c) => `js/${c.name.replace(/\.vue.*$/, '').replace(/[^A-Za-z0-9-]/g, '')}.[hash].js`,
        assetFileNames: (a) => (a.name?.endsWith('.css') ? 'css/[name].[hash][extname]' : 'assets/[name].[hash][extname]'),
      },
    },
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:8080' },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
  },
})
