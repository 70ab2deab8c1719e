import { defineConfig } from 'vite';

// During `npm run dev` the API lives elsewhere: DEVOPS_API=http://127.0.0.1:8888
const api = process.env.DEVOPS_API ?? 'http://127.0.0.1:8888';

export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: { outDir: 'dist', assetsDir: 'assets', chunkSizeWarningLimit: 700 },
  server: { proxy: { '/api': { target: api, ws: true } } },
});
