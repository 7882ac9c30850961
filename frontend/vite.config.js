import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Relative asset paths: the client serves dist/ from memory under its own scheme.
// The operator's outside pages come from the environment of the build (src/links.js).
export default defineConfig({
  base: './',
  plugins: [vue()],
  define: {
    __PELLORA_LINKS__: JSON.stringify({
      console: process.env.PELLORA_CONSOLE_URL || '',
      deviceManager: process.env.PELLORA_DEVICE_MANAGER_URL || '',
      help: process.env.PELLORA_HELP_URL || '',
    }),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
})
