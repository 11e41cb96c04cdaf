import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  // The maker's web origin; the native build passes the same setting it allows.
  define: { __PELORINE_WEB_ORIGIN__: JSON.stringify(process.env.PELORINE_WEB_ORIGIN || 'https://pelorine.example') },
  test: {
    environment: 'jsdom',
    include: ['**/*.test.{ts,tsx}'],
    exclude: ['**/node_modules/**', 'dist/**', 'e2e/**'],
    restoreMocks: true,
    // Component tests render whole views; on a loaded CI machine 5 s is too tight.
    testTimeout: 20_000,
  },
});
