import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { webOriginDefine } from './webOrigin.config';

export default defineConfig({
  plugins: [react()],
  define: webOriginDefine,
  test: {
    environment: 'jsdom',
    include: ['**/*.test.{ts,tsx}'],
    exclude: ['**/node_modules/**', 'dist/**', 'e2e/**'],
    restoreMocks: true,
  },
});
