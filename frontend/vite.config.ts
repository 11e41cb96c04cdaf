import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The page is served under a content security policy without 'unsafe-inline':
// one module script, one style sheet, images inlined as data URIs, fonts and
// sound loops as files of our own origin.
const inlinedImage = /\.(png|gif|jpe?g|webp|avif|svg)$/i;

export default defineConfig({
  plugins: [react()],
  // The maker's web origin; the native build passes the same setting it allows.
  define: { __PELORINE_WEB_ORIGIN__: JSON.stringify(process.env.PELORINE_WEB_ORIGIN || 'https://pelorine.example') },
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: (file) => inlinedImage.test(file),
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
});
