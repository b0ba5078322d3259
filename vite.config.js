import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The desktop window loads the page from this exact address, so a busy port
// must fail loudly instead of moving elsewhere.
export default defineConfig({
  root: fileURLToPath(new URL('./src', import.meta.url)),
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  test: {
    root: fileURLToPath(new URL('.', import.meta.url)),
    include: ['tests/page/**/*.test.js'],
    environment: 'node',
  },
});
